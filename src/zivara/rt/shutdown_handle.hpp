#pragma once
// A way to end a connection from any thread while its own task may still be
// reading it, closing it or handing it on: a duplicate of its descriptor,
// shut down on request (which wakes every wait on the connection with an end
// of stream) until `release` says the connection is no longer ours to end.
// The duplicate keeps the descriptor's number from being reused meanwhile.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace wevi_zivara::rt {

class ShutdownHandle {
 public:
  explicit ShutdownHandle(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {}
  ShutdownHandle(const ShutdownHandle&) = delete;
  ShutdownHandle& operator=(const ShutdownHandle&) = delete;
  ~ShutdownHandle() { release(); }
  void shutdown() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  void release() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mutex_;
  int fd_;
};

}  // namespace wevi_zivara::rt
