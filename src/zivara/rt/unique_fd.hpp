// A file descriptor closed when it goes out of scope (raw sockets of the
// blocking helpers; Asio owns the others).
#pragma once

#include <unistd.h>

namespace wevi_zivara::rt {

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace wevi_zivara::rt
