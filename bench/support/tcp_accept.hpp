#pragma once
// One TCP connection for a benchmark's kernel-TCP side: listens on `addr`
// port 0, publishes the port for the sender, and returns the accepted
// socket (-1 when the listen fails). And the congestion control a socket
// uses, or is told to use, so that the peer a figure names is the one run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace wevi_bench {

inline int accept_one_tcp(const char* addr, std::atomic<int>& port) {
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, addr, &a.sin_addr);
  socklen_t al = sizeof a;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
    if (ls >= 0) ::close(ls);
    return -1;
  }
  port = ntohs(a.sin_port);
  const int s = ::accept(ls, nullptr, nullptr);
  ::close(ls);
  return s;
}

// The congestion control of `s` ("" when it cannot be read).
inline std::string tcp_congestion(int s) {
  char name[32] = {};
  socklen_t len = sizeof name;
  if (::getsockopt(s, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "";
  return std::string(name, ::strnlen(name, sizeof name));
}

// Makes `s` use the congestion control `name`; false when the kernel refuses.
inline bool use_tcp_congestion(int s, const char* name) {
  return ::setsockopt(s, IPPROTO_TCP, TCP_CONGESTION, name, static_cast<socklen_t>(std::strlen(name))) == 0;
}

}  // namespace wevi_bench
