// A loopback TCP proxy in front of a test's Xvfb that loses its one client's connection at a
// chosen point of an extension's setup: once the server has answered the client's QueryExtension
// for the named extension, the next request drops the connection unanswered. For tests of a
// server lost between two requests that a library sends as one step.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace wevi_test {

class X11CutProxy {
 public:
  // Listens on 127.0.0.1 at the first free X display port from 6100 on (display 127.0.0.1:100 and
  // up); nothing when none is free. `xvfb_display` is the server's ":N".
  static std::unique_ptr<X11CutProxy> start(const std::string& xvfb_display, std::string extension) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    for (int number = 100; number < 1000; ++number) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0)
        return std::unique_ptr<X11CutProxy>(
            new X11CutProxy(fd, number, "/tmp/.X11-unix/X" + xvfb_display.substr(1), std::move(extension)));
    }
    ::close(fd);
    return nullptr;
  }

  ~X11CutProxy() {
    const char byte = 0;
    (void)!::write(stop_[1], &byte, 1);
    thread_.join();
    for (int fd : {listen_fd_, stop_[0], stop_[1]}) ::close(fd);
  }

  std::string display() const { return "127.0.0.1:" + std::to_string(number_); }
  // Whether the connection was dropped at its point (set before the client can see the loss).
  bool cut() const { return cut_.load(); }

 private:
  X11CutProxy(int listen_fd, int number, std::string server_path, std::string extension)
      : listen_fd_(listen_fd), number_(number), server_path_(std::move(server_path)), extension_(std::move(extension)) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }

  // Waits for `fd` to be readable; false when asked to stop.
  bool wait_readable(int fd) const {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, -1) > 0 && p[1].revents == 0;
  }

  void serve() {
    if (!wait_readable(listen_fd_)) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, server_path_.c_str(), sizeof a.sun_path - 1);
    if (client >= 0 && server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      relay(client, server);
    for (int fd : {client, server})
      if (fd >= 0) ::close(fd);
  }

  // Server bytes pass as they come; client bytes pass one whole request at a time, so that the
  // cut falls between requests.
  void relay(int client, int server) {
    std::string pending;
    bool setup_done = false, armed = false, big_endian = false;
    char buf[65536];
    for (;;) {
      pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) <= 0 || p[2].revents != 0) return;
      if (p[1].revents != 0) {
        const ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0 || !send_all(client, buf, static_cast<size_t>(n))) return;
      }
      if (p[0].revents == 0) continue;
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      if (!setup_done && !pending.empty()) big_endian = pending[0] == 'B';
      const auto u16 = [&](size_t at) {
        const auto b0 = static_cast<std::uint8_t>(pending[at]), b1 = static_cast<std::uint8_t>(pending[at + 1]);
        return big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0);
      };
      for (;;) {
        size_t size = 0;
        if (!setup_done) {  // byte order, version, then the padded authorization name and data
          if (pending.size() < 12) break;
          size = 12 + (u16(6) + 3u) / 4 * 4 + (u16(8) + 3u) / 4 * 4;
        } else {  // length in 4-byte units, or 0 and a 32-bit length (BIG-REQUESTS)
          if (pending.size() < 4 || (u16(2) == 0 && pending.size() < 8)) break;
          size = u16(2) != 0 ? u16(2) * 4u : (big_endian ? u16(4) << 16 | u16(6) : u16(6) << 16 | u16(4)) * 4u;
        }
        if (size == 0 || pending.size() < size) break;
        if (setup_done && armed) {
          cut_.store(true);
          return;
        }
        constexpr std::uint8_t kQueryExtension = 98;
        if (setup_done && static_cast<std::uint8_t>(pending[0]) == kQueryExtension &&
            static_cast<size_t>(u16(4)) == extension_.size() && pending.compare(8, extension_.size(), extension_) == 0)
          armed = true;
        if (!send_all(server, pending.data(), size)) return;
        pending.erase(0, size);
        setup_done = true;
      }
    }
  }

  static bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  int listen_fd_;
  int number_;
  std::string server_path_;
  std::string extension_;
  int stop_[2] = {-1, -1};
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

}  // namespace wevi_test
