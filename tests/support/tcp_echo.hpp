#pragma once
// A TCP echo server from Python's standard library as a real peer on 127.0.0.1, and a
// blocking client that sends bytes to a loopback port and reads the same number back.
//
//   TcpEcho echo;                                     a peer on a free port
//   ASSERT_NE(echo.port, 0) << echo.peer.describe();
//   auto back = echo_round_trip(port, "hello");        none when the exchange failed
//   accepts_connection(port)                           whether 127.0.0.1:port takes a connection
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/peers.hpp"

namespace wevi_test {

struct TcpEcho {
  TcpEcho() {
    if (auto line = peer.wait_line("listening ")) port = static_cast<std::uint16_t>(std::stoi(*line));
  }
  Peer peer{{"python3", "-u", "-c",
             "import socketserver\n"
             "class H(socketserver.BaseRequestHandler):\n"
             "  def handle(self):\n"
             "    while True:\n"
             "      d = self.request.recv(65536)\n"
             "      if not d: return\n"
             "      self.request.sendall(d)\n"
             "socketserver.ThreadingTCPServer.daemon_threads = True\n"
             "s = socketserver.ThreadingTCPServer(('127.0.0.1', 0), H)\n"
             "print('listening', s.server_address[1])\n"
             "s.serve_forever()\n"}};
  std::uint16_t port = 0;
};

// Connects to 127.0.0.1:`port`, sends `data` and reads as many bytes back, each step by a
// deadline of `limit`; none when the connection is refused, closed early or too slow.
inline std::optional<std::string> echo_round_trip(std::uint16_t port, const std::string& data,
                                                  std::chrono::milliseconds limit = kReadyLimit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<std::string> out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    std::string back;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (sent == data.size() && back.size() < data.size()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      back.append(buf, static_cast<std::size_t>(n));
    }
    if (back.size() == data.size()) out = std::move(back);
  }
  ::close(fd);
  return out;
}

// Whether a TCP connection to 127.0.0.1:`port` is accepted (a loopback connect does not
// wait: it is taken or refused at once).
inline bool accepts_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return taken;
}

}  // namespace wevi_test
