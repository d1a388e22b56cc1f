// The frame server on a runtime of its own, a client registry and ticket
// store, raw TCP clients for exact bytes, and the frames a web view sends.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "zivara/frame_ws/server.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_test::frame_ws {

using namespace std::chrono_literals;
namespace fws = wevi_zivara::frame_ws;
using fws::Bytes;

struct FrameServer {
  // Tickets on a clock that stands still: a web view stand-in whose
  // interpreter takes long to start on a loaded machine presents a ticket
  // that is still valid. The 15 s lifetime has its own tests on this clock.
  wevi_zivara::rt::ManualClock ticket_clock;
  wevi_zivara::rt::Runtime runtime{2};
  std::shared_ptr<wevi_zivara::client::ClientRegistry> registry =
      std::make_shared<wevi_zivara::client::ClientRegistry>();
  std::shared_ptr<fws::FrameWsTicketStore> tickets = std::make_shared<fws::FrameWsTicketStore>(ticket_clock);
  std::uint16_t port = fws::spawn_frame_ws_server_on_handle(runtime.executor(), registry, tickets);
};

// A masked client frame with FIN.
inline Bytes client_frame(std::uint8_t opcode, std::string_view payload) {
  Bytes out{static_cast<std::uint8_t>(0x80 | opcode)};
  const std::size_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.insert(out.end(), {0xFE, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  } else {
    out.push_back(0xFF);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> (8 * i)));
  }
  const std::uint8_t key[4] = {0xA1, 0x5C, 0x07, 0x3E};
  out.insert(out.end(), key, key + 4);
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(payload[i]) ^ key[i % 4]);
  return out;
}
inline Bytes client_frame(std::uint8_t opcode, const Bytes& payload) {
  return client_frame(opcode, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}
inline std::string auth_text(const std::string& ticket) { return R"({"op":"auth","ticket":")" + ticket + "\"}"; }

inline std::string upgrade_request(std::uint16_t port, std::string target = "/stream",
                                   std::optional<std::string> host = std::nullopt,
                                   std::optional<std::string> origin = std::nullopt, bool key = true) {
  std::string r = "GET " + target + " HTTP/1.1\r\n";
  r += "Host: " + host.value_or("127.0.0.1:" + std::to_string(port)) + "\r\n";
  if (host && host->empty()) r = "GET " + target + " HTTP/1.1\r\n";  // no Host line at all
  if (origin) r += "Origin: " + *origin + "\r\n";
  r += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  if (key) r += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  return r + "\r\n";
}
inline const std::string kAccepted =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// A blocking TCP client on 127.0.0.1 with deadline-bounded reads.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view s) {
    while (!s.empty()) {
      auto n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send(const Bytes& b) { return send(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }
  // Ends what this side sends (the server reads the end of stream); reading goes on.
  bool end_sending() { return ::shutdown(fd_, SHUT_WR) == 0; }
  // Reads until `n` bytes are in, the peer closes, or `limit` passes.
  std::string read_some_until(std::size_t n, std::chrono::milliseconds limit = 30s) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && !eof_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      auto got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) {
        eof_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Everything until the peer closes (or `limit` passes: then `eof()` is false).
  std::string read_to_end(std::chrono::milliseconds limit = 30s) { return read_some_until(SIZE_MAX, limit); }
  bool eof() const { return eof_; }
  // One whole server message (unmasked binary frame): its payload.
  std::optional<Bytes> read_message(std::chrono::milliseconds limit = 30s) {
    auto h = read_some_until(2, limit);
    if (h.size() < 2) return std::nullopt;
    std::uint64_t len = static_cast<std::uint8_t>(h[1]) & 0x7F;
    if (len == 126 || len == 127) {
      auto ext = read_some_until(len == 126 ? 2 : 8, limit);
      len = 0;
      for (char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
    }
    last_opcode_ = static_cast<std::uint8_t>(h[0]);
    auto body = read_some_until(len, limit);
    if (body.size() != len) return std::nullopt;
    return Bytes(body.begin(), body.end());
  }
  std::uint8_t last_first_byte() const { return last_opcode_; }
  // Upgraded and admitted with `ticket`.
  bool open_session(std::uint16_t port, const std::string& ticket) {
    if (!send(upgrade_request(port)) || read_some_until(kAccepted.size()) != kAccepted) return false;
    return send(client_frame(1, auth_text(ticket)));
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::uint8_t last_opcode_ = 0;
};

}  // namespace wevi_test::frame_ws
