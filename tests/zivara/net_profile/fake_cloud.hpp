/*
 * The constructor binds and listens before it starts the thread, so a client can connect as soon
 * as the object exists. The thread accepts a connection, reads its request, looks up the reply and
 * sends it in two parts, each after its own delay. Those delays wait on a condition variable,
 * which lets the destructor interrupt them. The mutex guards the stop flag and the recorded
 * requests; the routes and port are set before the thread starts and need no lock.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 standing in for the cloud: one thread,
// one connection at a time, answers chosen by the request path. It records
// every request head it reads, and stops (cutting any slow answer short)
// when destroyed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wevi_test {

class FakeCloud {
 public:
  struct Reply {
    std::string head;  // status line and headers, without the blank line
    std::string body;
    std::chrono::milliseconds delay_before_head{0};
    std::chrono::milliseconds delay_before_body{0};
  };

  static Reply ok_json(std::string body) {
    // Braced initialisers run from left to right, so the size is taken before the body is moved
    // away.
    return {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()),
            std::move(body)};
  }

  explicit FakeCloud(std::map<std::string, Reply> routes) : routes_(std::move(routes)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the system pick a free port, which getsockname then reads back. If a
    // step fails, the port stays 0 and no thread runs, which tests can check for.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCloud() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    // The join comes before the close, so the thread cannot poll or accept on a descriptor that is
    // already closed.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string base(std::string_view prefix = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(prefix);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // False when told to stop during the wait.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, d, [this] { return stop_; });
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }

  void serve() {
    while (!stopping()) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout makes an idle server look at the stop flag about every 50 ms.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      answer(c);
      ::close(c);
    }
  }

  void answer(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return;
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      // Recorded before any delay, so a request counts even if its client gives up waiting.
      requests_.push_back(head);
    }
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    // For "GET /x HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from position 4:
    // "/x".
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    const auto it = routes_.find(path);
    const Reply reply = it != routes_.end() ? it->second : Reply{"HTTP/1.1 404 Nope\r\nContent-Length: 0", ""};
    if (!pause(reply.delay_before_head)) return;
    send_all(c, reply.head + "\r\nConnection: close\r\n\r\n");
    if (!pause(reply.delay_before_body)) return;
    send_all(c, reply.body);
  }

  static void send_all(int c, std::string_view data) {
    while (!data.empty()) {
      // A client that timed out may have hung up, and without MSG_NOSIGNAL the write would end the
      // test process with SIGPIPE.
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::map<std::string, Reply> routes_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::vector<std::string> requests_;
};

}  // namespace wevi_test
