#pragma once
// Free ports on a loopback (or, from a namespace thread, a namespace) address.
//
//   auto port = wevi_test::free_port();               free for TCP and UDP on 127.0.0.1 right now
//   auto port = wevi_test::free_port("127.0.0.2");
//
// A port from the kernel's ephemeral range could be taken at any moment by a
// socket bound to port 0 or by an outgoing connection of another test, so
// ports come from below that range (ip_local_port_range), where the kernel
// never picks one on its own. Each is reserved for the life of this process
// by an abstract unix socket named after it (one per network namespace, gone
// with the process), so parallel test processes never get the same number.
// The port is free for TCP and UDP when returned; pass it at once to the peer
// that will listen on it. 0 when no port could be found.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

namespace wevi_test {

// Binds a socket of `type` to ip:port (0: any); its port, or 0.
inline std::uint16_t bind_port(int type, const std::string& ip, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  std::uint16_t got = 0;
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    got = ntohs(a.sin_port);
  ::close(fd);
  return got;
}

// The ports tests hand out: those below the ephemeral range (down to 10000,
// clear of the fixed ports of peers), or above it when there is no room below.
inline std::pair<std::uint16_t, std::uint16_t> test_port_pool() {
  unsigned low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768, high = 60999;
    std::fclose(f);
  }
  if (low > 11000) return {10000, static_cast<std::uint16_t>(low - 1)};
  return {static_cast<std::uint16_t>(high + 1), 65535};
}

// Reserves `port` for this process: the reserving socket, or -1 when another
// process holds it. Left open, it holds the number until the process ends.
inline int reserve_port_number(std::uint16_t port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "wevi-test-port-" + std::to_string(port);
  name.copy(a.sun_path + 1, sizeof a.sun_path - 2);  // a leading NUL: the abstract namespace
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t free_port(const std::string& ip = "127.0.0.1") {
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  const auto [first, last] = test_port_pool();
  const unsigned size = last - first + 1u;
  for (unsigned tried = 0; tried < size; ++tried) {
    const auto port = static_cast<std::uint16_t>(first + next++ % size);
    const int reservation = reserve_port_number(port);
    if (reservation < 0) continue;
    // Someone outside the tests may still sit on it.
    if (bind_port(SOCK_STREAM, ip, port) == port && bind_port(SOCK_DGRAM, ip, port) == port) return port;
    ::close(reservation);
  }
  return 0;
}

// Whether a TCP connect to 127.0.0.1:port succeeds. With `await_close` the
// connection is then ended from this side and the peer's end awaited (up to
// 10 s), so that the server is done with it before the caller goes on.
inline bool loopback_tcp_connects(std::uint16_t port, bool await_close = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok && await_close) {
    timeval limit{10, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    (void)::shutdown(fd, SHUT_WR);
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
  return ok;
}

// A client socket connected to host:port (an IPv4 literal), from the address
// `from` when given, its reads waiting 10 s at most; -1 when the connect
// fails. The caller closes it.
inline int dial_tcp(std::uint16_t port, const char* host = "127.0.0.1", const char* from = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{}, local{};
  a.sin_family = local.sin_family = AF_INET;
  a.sin_port = htons(port);
  const bool bound = !from || (::inet_pton(AF_INET, from, &local.sin_addr) == 1 &&
                               ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0);
  if (!bound || ::inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{10, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

}  // namespace wevi_test
