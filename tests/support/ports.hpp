#pragma once
// Free ports on a loopback (or, from a namespace thread, a namespace) address.
//
//   auto port = wevi_test::free_port();               free for TCP and UDP on 127.0.0.1 right now
//   auto port = wevi_test::free_port("127.0.0.2");
//
// The kernel picks an ephemeral port that both a TCP and a UDP socket can
// bind; it is released before returning, so pass it at once to the peer that
// will listen on it. 0 when no port could be found.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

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

inline std::uint16_t free_port(const std::string& ip = "127.0.0.1") {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::uint16_t p = bind_port(SOCK_STREAM, ip, 0);
    if (p != 0 && bind_port(SOCK_DGRAM, ip, p) == p) return p;
  }
  return 0;
}

}  // namespace wevi_test
