#pragma once
// A NAT-PMP / PCP router of our own for the refusal cases a real router
// never produces: non-routable external addresses, wrong nonces, non-zero
// result codes, answers from another address. It answers on its own thread
// from a socket bound to the address it is given (loopback, or an address in
// a namespace the test made when constructed on a thread inside it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sockets.hpp"
#include "zivara/portmap/addr.hpp"
#include "zivara/portmap/wire.hpp"

namespace wevi_test {

using wevi_zivara::portmap::Endpoint4;
using wevi_zivara::portmap::Ipv4;
namespace wire = wevi_zivara::portmap::wire;
using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t bound_port(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

inline void send_udp(int fd, const Bytes& b, const sockaddr_in& to) {
  ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// How the fake answers. Each field spoils one thing a real router gets right.
struct RouterBehaviour {
  std::optional<Ipv4> pmp_external = Ipv4{203, 0, 113, 2};  // none: NAT-PMP unanswered
  bool pmp_map_udp = true;
  bool pmp_map_tcp = true;
  bool pcp = true;
  Ipv4 pcp_external{203, 0, 113, 2};
  std::uint8_t pcp_result = 0;
  bool pcp_wrong_nonce = false;
  bool mappings_from_other_address = false;  // NAT-PMP/PCP mapping answers sent from `other`
  std::uint16_t granted_port = 0;            // 0: the requested port
};

class FakeRouter {
 public:
  // Listens on `at` (port 0: any); `other` is where spoofed answers come from.
  FakeRouter(Endpoint4 at, RouterBehaviour b, Ipv4 other = Ipv4{127, 0, 0, 9})
      : behaviour_(b), fd_(bind_udp(at)), other_fd_(bind_udp(Endpoint4{other, 0})) {
    if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
  }
  ~FakeRouter() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes the blocked receive
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    if (other_fd_ >= 0) ::close(other_fd_);
  }
  bool ok() const { return fd_ >= 0 && other_fd_ >= 0; }
  std::uint16_t port() const { return bound_port(fd_); }
  std::vector<Bytes> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    for (;;) {
      Bytes buf(1100);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      buf.resize(static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        received_.push_back(buf);
      }
      auto reply = answer(buf);
      if (!reply) continue;
      bool is_mapping = !(buf.size() == 2 && buf[0] == 0);
      send_udp(is_mapping && behaviour_.mappings_from_other_address ? other_fd_ : fd_, *reply, from);
    }
  }

  std::optional<Bytes> answer(const Bytes& req) const {
    const auto& b = behaviour_;
    if (req.size() == 2 && req[0] == 0 && req[1] == 0) {
      if (!b.pmp_external) return std::nullopt;
      Bytes r(12, 0);
      r[1] = 128;
      wire::put32(r, 4, 1234);
      std::copy(b.pmp_external->begin(), b.pmp_external->end(), r.begin() + 8);
      return r;
    }
    if (req.size() == 12 && req[0] == 0 && (req[1] == 1 || req[1] == 2)) {
      if (!b.pmp_external || (req[1] == 1 ? !b.pmp_map_udp : !b.pmp_map_tcp)) return std::nullopt;
      Bytes r(16, 0);
      r[1] = static_cast<std::uint8_t>(128 + req[1]);
      wire::put32(r, 4, 1234);
      r[8] = req[4];
      r[9] = req[5];
      auto internal = wire::get16(req, 4);
      wire::put16(r, 10, b.granted_port ? b.granted_port : internal);
      wire::put32(r, 12, 3600);
      return r;
    }
    if (req.size() == 60 && req[0] == 2 && req[1] == 1) {
      if (!b.pcp) return std::nullopt;
      Bytes r(req);
      r[1] = 129;
      r[2] = 0;
      r[3] = b.pcp_result;
      wire::put32(r, 4, 3600);
      wire::put32(r, 8, 99);  // epoch
      std::fill(r.begin() + 12, r.begin() + 24, 0);
      if (b.pcp_wrong_nonce) r[24] ^= 0xFF;
      auto internal = wire::get16(req, 40);
      wire::put16(r, 42, b.granted_port ? b.granted_port : internal);
      std::copy(b.pcp_external.begin(), b.pcp_external.end(), r.begin() + 56);
      return r;
    }
    return std::nullopt;
  }

  RouterBehaviour behaviour_;
  int fd_;
  int other_fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Bytes> received_;
};

}  // namespace wevi_test
