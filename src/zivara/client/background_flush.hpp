#pragma once
// A file being written, flushed to the disk while the writing goes on, so
// that the writer's own fsync at the end finds little left to do.
//
// Starting the write-back of each chunk (sync_file_range) is not enough on a
// disk with a cache of its own, such as a virtual machine's: the final fsync
// then still waits for that cache to take the whole file (about 0.27 s for
// 256 MiB written at 450 MB/s here). An fdatasync every few MiB while the
// bytes still come in leaves only the last few for the end (4 MiB: about
// 5 ms; 16 MiB: about 25 ms).
//
// The flushes use a descriptor of their own: a write-back error is reported
// once per open file, and the writer's final fsync, on its own descriptor,
// must be the one to see it. A failed background flush is therefore ignored.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "zivara/rt/unique_fd.hpp"

namespace wevi_zivara::client {

class BackgroundFlush : public std::enable_shared_from_this<BackgroundFlush> {
 public:
  using Post = std::function<void(std::function<void()>)>;
  using Flush = std::function<void(int fd)>;

  static constexpr std::uint64_t kDefaultEvery = 4u << 20;

  // For the file at `path`, just created by the writer. `post` runs a flush
  // where it may block; `flush` is the flush itself (fdatasync unless a test
  // gives another). Without a descriptor of its own (the file cannot be
  // opened again) it flushes nothing.
  static std::shared_ptr<BackgroundFlush> open(const std::string& path, Post post, std::uint64_t every = kDefaultEvery,
                                               Flush flush = {});

  // `bytes` more were written: starts a flush once `every` bytes were
  // written since the last one started, unless one is still running (never
  // more than one at a time).
  void wrote(std::uint64_t bytes);

  BackgroundFlush(rt::UniqueFd fd, Post post, std::uint64_t every, Flush flush);

 private:
  void run();

  rt::UniqueFd fd_;
  Post post_;
  std::uint64_t every_;
  Flush flush_;
  std::atomic<std::uint64_t> unflushed_{0};
  std::atomic<bool> running_{false};
};

}  // namespace wevi_zivara::client
