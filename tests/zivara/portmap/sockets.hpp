/*
 * Provides one-shot TCP and UDP exchanges in which a server side answers "ok:" plus what it
 * received and a client side returns that answer. A server test first gets a descriptor from
 * bind_udp or listen_tcp, which the caller must close, and passes it to the matching answer
 * function. The asking functions open and close their own socket and call may_send_to before
 * creating it. Server and client both block, so an exchange needs them on separate threads.
 */
#pragma once
// Small blocking socket helpers for the namespace tests' own servers and
// probes. Each waits at most `limit` and reports failure as a value.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "support/netns.hpp"
#include "zivara/portmap/addr.hpp"

namespace wevi_test {

using wevi_zivara::portmap::Endpoint4;

// The port is converted to network byte order; the address bytes are copied as they stand, first
// octet first.
inline sockaddr_in sockaddr_of(const Endpoint4& ep) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ep.port);
  std::memcpy(&sa.sin_addr, ep.ip.data(), 4);
  return sa;
}

inline int bind_udp(const Endpoint4& at) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(at.port);
  std::memcpy(&sa.sin_addr, at.ip.data(), 4);
  // On failure the result is -1 and no descriptor is left open.
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool readable(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives 0 and an error -1, so both read as false. A hangup can also count as readable,
  // which is why callers still check what recv returns.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

inline int listen_tcp(const Endpoint4& at) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto sa = sockaddr_of(at);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts one connection, reads what arrives first and answers "ok:" + it.
inline std::optional<std::string> tcp_answer_once(int listener, std::chrono::milliseconds limit) {
  // Waiting here first keeps accept from blocking past the limit when nobody connects.
  if (!readable(listener, limit)) return std::nullopt;
  int c = ::accept(listener, nullptr, nullptr);
  if (c < 0) return std::nullopt;
  std::optional<std::string> got;
  char buf[512];
  if (readable(c, limit)) {
    auto n = ::recv(c, buf, sizeof buf, 0);
    // 0 means the peer closed without sending; then no reply goes out and the result stays empty.
    if (n > 0) {
      got = std::string(buf, static_cast<std::size_t>(n));
      auto reply = "ok:" + *got;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
  ::close(c);
  // Returns the text as received, without the "ok:" prefix, so a test can compare it with what the
  // client sent.
  return got;
}

// Whether a test may send to `to` from this thread: loopback, or from inside a
// test namespace; anything else is a test failure and nothing is sent.
inline bool may_send_to(const Endpoint4& to) {
  auto sa = sockaddr_of(to);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
  if (netns::safe_target(std::string_view(text))) return true;
  ADD_FAILURE() << "refusing to send to " << text << " from the root namespace";
  return false;
}

// Connects, sends `text`, returns the answer.
inline std::optional<std::string> tcp_ask(const Endpoint4& to, const std::string& text,
                                          std::chrono::milliseconds limit) {
  if (!may_send_to(to)) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs. A zero
  // timeval means no timeout to the kernel, so the limit must be positive.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto sa = sockaddr_of(to);
  std::optional<std::string> got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
    char buf[512];
    // One recv of up to 512 bytes is taken as the whole answer, which suits the short texts used
    // here.
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got = std::string(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

// Receives one datagram on `fd` and echoes "ok:" + it to its sender.
inline std::optional<std::string> udp_answer_once(int fd, std::chrono::milliseconds limit) {
  if (!readable(fd, limit)) return std::nullopt;
  char buf[512];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  auto n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  // An empty datagram also returns 0 and is treated like a failure: it gets no echo.
  if (n <= 0) return std::nullopt;
  std::string got(buf, static_cast<std::size_t>(n));
  auto reply = "ok:" + got;
  ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  return got;
}

inline std::optional<std::string> udp_ask(const Endpoint4& to, const std::string& text,
                                          std::chrono::milliseconds limit) {
  if (!may_send_to(to)) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto sa = sockaddr_of(to);
  std::optional<std::string> got;
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // The request is sent once and never repeated, so a lost datagram shows up as an empty result
  // after the limit.
  if (readable(fd, limit)) {
    char buf[512];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got = std::string(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

}  // namespace wevi_test
