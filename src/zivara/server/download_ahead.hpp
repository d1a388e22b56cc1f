#pragma once
// The chunks of one download, read and base64-encoded ahead on the blocking
// pool: while the session answers one chunk request, the next ones are made,
// so that a request finds its chunk ready instead of waiting for the file,
// the encoding and two thread hand-offs in turn.
//
// The file is opened at the first read that succeeds in opening it and then
// stays open. A chunk made ahead is
// used only by a request for exactly its offset and length; one whose read
// failed is made again at request time. At most `kChunksAhead` are held.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zivara/rt/unique_fd.hpp"

namespace wevi_zivara::server {

struct EncodedChunk {
  bool eof = false;
  std::string base64;
};
using EncodedChunkResult = std::expected<EncodedChunk, std::string>;

class DownloadReadAhead : public std::enable_shared_from_this<DownloadReadAhead> {
 public:
  using Post = std::function<void(std::function<void()>)>;
  static constexpr std::size_t kChunksAhead = 4;

  DownloadReadAhead(std::filesystem::path path, std::uint64_t total_bytes, Post post)
      : path_(std::move(path)), total_(total_bytes), post_(std::move(post)) {}

  // The chunk when it was made ahead and is ready, else none. Drops those
  // before `offset`: requests come front to back.
  std::optional<EncodedChunk> take_ready(std::uint64_t offset, std::uint32_t length);
  // The chunk, made now, or taken from the job making it at this moment.
  // Blocking: for the blocking pool.
  EncodedChunkResult make(std::uint64_t offset, std::uint32_t length);
  // Starts jobs for the chunks of `length` bytes from `from` on, up to the
  // bound and the file's size.
  void read_ahead(std::uint64_t from, std::uint32_t length);

 private:
  enum class State { queued, running, ready };
  struct Slot {
    std::uint32_t length = 0;
    State state = State::queued;
    EncodedChunkResult result;
  };
  EncodedChunkResult read_and_encode(std::uint64_t offset, std::uint32_t length);
  void run_ahead(std::uint64_t offset);

  const std::filesystem::path path_;
  const std::uint64_t total_;
  const Post post_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<std::uint64_t, Slot> slots_;
  rt::UniqueFd fd_;  // opened under the mutex, closed only with this
};

}  // namespace wevi_zivara::server
