/*
 * Keeps a small map of chunks, keyed by file offset, that moves each slot from queued to running
 * to ready. `read_ahead` fills the map and posts jobs, `run_ahead` carries them out, and
 * `take_ready` and `make` remove what a request uses. One mutex guards the map and the opening of
 * the file, but is released during reading and encoding so that chunks can be made in parallel.
 */
#include "zivara/server/download_ahead.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "proto/request/host_rules.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::server {

std::optional<EncodedChunk> DownloadReadAhead::take_ready(std::uint64_t offset, std::uint32_t length) {
  std::lock_guard lock(mutex_);
  // Earlier ones will not be asked for; running ones end in a slot that is gone.
  slots_.erase(slots_.begin(), slots_.lower_bound(offset));
  auto it = slots_.find(offset);
  // A slot that is still queued or running, or has another length, stays in the map for `make` to
  // deal with.
  if (it == slots_.end() || it->second.length != length || it->second.state != State::ready) return std::nullopt;
  auto result = std::move(it->second.result);
  slots_.erase(it);
  if (!result) return std::nullopt;  // a failed read is tried again at request time
  return std::move(*result);
}

EncodedChunkResult DownloadReadAhead::make(std::uint64_t offset, std::uint32_t length) {
  std::unique_lock lock(mutex_);
  auto it = slots_.find(offset);
  if (it != slots_.end() && it->second.length == length) {
    // The slot is looked up again at each wake-up, since it may be erased while the wait has the
    // mutex released and the old iterator would then dangle. A queued slot ends the wait at once:
    // only a running job is worth waiting for.
    ready_.wait(lock, [&] {
      it = slots_.find(offset);
      return it == slots_.end() || it->second.state != State::running;
    });
    if (it != slots_.end() && it->second.state == State::ready && it->second.result) {
      auto result = std::move(it->second.result);
      slots_.erase(it);
      return result;
    }
  }
  // Not started yet (its job then finds no slot), of another length, or failed: made here.
  if (it != slots_.end()) slots_.erase(it);
  lock.unlock();
  return read_and_encode(offset, length);
}

void DownloadReadAhead::read_ahead(std::uint64_t from, std::uint32_t length) {
  std::vector<std::uint64_t> started;
  {
    std::lock_guard lock(mutex_);
    // With `from` 0, `length` 100 and a total of 250, slots start at 0, 100 and 200. `length` must
    // not be zero, as it is the step. Slots already present count towards the bound.
    for (auto at = from; at < total_ && slots_.size() < kChunksAhead; at += length) {
      if (slots_.contains(at)) continue;
      slots_.emplace(at, Slot{length, State::queued, EncodedChunkResult()});
      started.push_back(at);
    }
  }
  // Posted after the mutex is released, because a job takes it too and would deadlock if `post_`
  // ran it inline. The shared pointer keeps this object alive until the job ends.
  for (const auto at : started) post_([self = shared_from_this(), at] { self->run_ahead(at); });
}

void DownloadReadAhead::run_ahead(std::uint64_t offset) {
  std::uint32_t length = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(offset);
    if (it == slots_.end() || it->second.state != State::queued) return;
    it->second.state = State::running;
    length = it->second.length;
  }
  auto result = read_and_encode(offset, length);
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(offset);
    // The slot may have been dropped during the read; the result is then discarded.
    if (it != slots_.end() && it->second.state == State::running) {
      it->second.result = std::move(result);
      it->second.state = State::ready;
    }
  }
  ready_.notify_all();
}

EncodedChunkResult DownloadReadAhead::read_and_encode(std::uint64_t offset, std::uint32_t length) {
  int fd = -1;
  {
    std::lock_guard lock(mutex_);
    if (!fd_) fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return std::unexpected(std::string("open failed: ") + std::strerror(errno));
    fd = fd_.get();
  }
  // Keeps `offset + got` within the signed 64-bit range for every read below. `pread` takes its
  // own position, so parallel jobs can share one descriptor.
  if (offset > static_cast<std::uint64_t>(INT64_MAX - length))
    return std::unexpected(std::string("seek failed: ") + std::strerror(EINVAL));
  // One buffer per pool thread, kept: no fresh pages per chunk.
  thread_local std::vector<std::uint8_t> buffer;
  buffer.resize(length);
  std::size_t got = 0;
  while (got < length) {
    const auto r = ::pread(fd, buffer.data() + got, length - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string("read failed: ") + std::strerror(errno));
    }
    // The file ended early: the chunk holds only the `got` bytes read.
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return EncodedChunk{wevi_proto::request::download_chunk_eof(offset, got, total_),
                      ws::base64_encode(std::span<const std::uint8_t>(buffer.data(), got))};
}

}  // namespace wevi_zivara::server
