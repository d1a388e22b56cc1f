#pragma once
// A scripted UDP server of our own on a loopback address (or, from a
// namespace thread, on an address of that namespace): every datagram it
// receives is counted and answered with what the script returns, sent back
// to its source, or from a second socket when the script asks for that.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/netns.hpp"

namespace wevi_test {

using Bytes = std::vector<std::uint8_t>;

struct Answer {
  Bytes bytes;
  bool from_other_socket = false;
};

class FakeUdpServer {
 public:
  // The script sees the request and its number (0 for the first).
  using Script = std::function<std::vector<Answer>(const Bytes& request, int index)>;

  explicit FakeUdpServer(Script script, const char* ip = "127.0.0.1") : script_(std::move(script)) {
    fd_ = open_bound(ip);
    other_ = open_bound(ip);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeUdpServer() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (other_ >= 0) ::close(other_);
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_; }
  int answered() const { return answered_; }  // requests whose answers have all been sent
  std::string addr(const char* ip = "127.0.0.1") const { return std::string(ip) + ":" + std::to_string(port_); }

 private:
  static int open_bound(const char* ip) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Bytes buf(2048);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      buf.resize(static_cast<std::size_t>(n));
      const int index = requests_++;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      if (!netns::safe_target(std::string_view(ip))) continue;  // answers stay on loopback or in our namespaces
      for (const auto& a : script_(buf, index)) {
        ::sendto(a.from_other_socket ? other_ : fd_, a.bytes.data(), a.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
      ++answered_;
    }
  }

  Script script_;
  int fd_ = -1, other_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<int> answered_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// STUN answers for the scripts.
inline Bytes stun_header(std::uint16_t type, const Bytes& request, std::size_t attr_len) {
  Bytes b{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(attr_len >> 8), static_cast<std::uint8_t>(attr_len)};
  b.insert(b.end(), request.begin() + 4, request.begin() + 20);  // cookie and transaction id
  return b;
}

inline Bytes attr(std::uint16_t type, const Bytes& value) {
  Bytes b{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
          static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

inline Bytes mapped_v4(std::array<std::uint8_t, 4> ip, std::uint16_t port, bool xored) {
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
  if (xored) port ^= 0x2112;
  Bytes v{0, 1, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)};
  for (int i = 0; i < 4; ++i) v.push_back(xored ? ip[i] ^ cookie[i] : ip[i]);
  return v;
}

// A Binding Success Response to `request` with these attributes.
inline Bytes stun_success(const Bytes& request, const std::vector<Bytes>& attrs, std::uint16_t type = 0x0101) {
  Bytes body;
  for (const auto& a : attrs) body.insert(body.end(), a.begin(), a.end());
  Bytes b = stun_header(type, request, body.size());
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

inline Bytes xor_answer(const Bytes& request, std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  return stun_success(request, {attr(0x0020, mapped_v4(ip, port, true))});
}

}  // namespace wevi_test
