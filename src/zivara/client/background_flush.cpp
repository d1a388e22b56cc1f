#include "zivara/client/background_flush.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace wevi_zivara::client {

std::shared_ptr<BackgroundFlush> BackgroundFlush::open(const std::string& path, Post post, std::uint64_t every,
                                                       Flush flush) {
  // Read-only is enough to flush; a file put in the path's place meanwhile
  // would only be flushed itself.
  rt::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!flush) flush = [](int f) { (void)::fdatasync(f); };
  return std::make_shared<BackgroundFlush>(std::move(fd), std::move(post), every, std::move(flush));
}

BackgroundFlush::BackgroundFlush(rt::UniqueFd fd, Post post, std::uint64_t every, Flush flush)
    : fd_(std::move(fd)), post_(std::move(post)), every_(every), flush_(std::move(flush)) {}

void BackgroundFlush::wrote(std::uint64_t bytes) {
  if (!fd_) return;
  if (unflushed_.fetch_add(bytes, std::memory_order_relaxed) + bytes < every_) return;
  if (running_.exchange(true, std::memory_order_acquire)) return;
  post_([self = shared_from_this()] { self->run(); });
}

void BackgroundFlush::run() {
  // What is written from here on counts towards the next flush, though this
  // one may take some of it too.
  unflushed_.store(0, std::memory_order_relaxed);
  flush_(fd_.get());
  running_.store(false, std::memory_order_release);
}

}  // namespace wevi_zivara::client
