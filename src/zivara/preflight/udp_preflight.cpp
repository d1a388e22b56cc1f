#include "zivara/preflight/udp_preflight.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <optional>

#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::preflight {

namespace {

using namespace std::chrono_literals;

constexpr char kDatagram[4] = {'W', 'V', 'P', 'F'};
constexpr auto kSocketTimeout = 20ms;

// A datagram socket closed on every path.
struct Fd {
  int fd;
  explicit Fd(int family) : fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  bool ok() const { return fd >= 0; }
};

void set_timeout(int fd, int option) {
  timeval tv{0, static_cast<suseconds_t>(std::chrono::microseconds(kSocketTimeout).count())};
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::optional<sockaddr_in> bind_loopback(const Fd& s) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!s.ok() || ::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::nullopt;
  socklen_t len = sizeof a;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return std::nullopt;
  return a;
}

bool loopback_self_test() {
  Fd a(AF_INET);
  auto a_addr = bind_loopback(a);
  if (!a_addr) return false;
  set_timeout(a.fd, SO_RCVTIMEO);
  Fd b(AF_INET);
  if (!bind_loopback(b)) return false;
  set_timeout(b.fd, SO_SNDTIMEO);
  ssize_t sent =
      ::sendto(b.fd, kDatagram, sizeof kDatagram, 0, reinterpret_cast<const sockaddr*>(&*a_addr), sizeof *a_addr);
  if (sent != static_cast<ssize_t>(sizeof kDatagram)) return false;
  char buf[8];
  ssize_t got = ::recv(a.fd, buf, sizeof buf, 0);
  return got == static_cast<ssize_t>(sizeof kDatagram) && std::memcmp(buf, kDatagram, sizeof kDatagram) == 0;
}

// The local address the system would send from towards `target`.
std::optional<asio::ip::udp::endpoint> route_source(const asio::ip::udp::endpoint& target) {
  const bool v6 = target.address().is_v6();
  Fd s(v6 ? AF_INET6 : AF_INET);
  if (!s.ok()) return std::nullopt;
  asio::ip::udp::endpoint any(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
  if (::bind(s.fd, any.data(), static_cast<socklen_t>(any.size())) != 0) return std::nullopt;
  if (::connect(s.fd, target.data(), static_cast<socklen_t>(target.size())) != 0) return std::nullopt;
  asio::ip::udp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(s.fd, local.data(), &len) != 0) return std::nullopt;
  local.resize(len);
  return local;
}

bool ipv4_route(const asio::ip::udp::endpoint& target) {
  auto src = route_source(target);
  if (!src || !src->address().is_v4()) return false;
  auto ip = src->address().to_v4();
  return !ip.is_unspecified() && ip.to_bytes()[0] != 127;
}

bool ipv6_route(const asio::ip::udp::endpoint& target) {
  auto src = route_source(target);
  if (!src || !src->address().is_v6()) return false;
  auto ip = src->address().to_v6();
  return !ip.is_unspecified() && !ip.is_loopback();
}

std::uint32_t micros_since(const rt::Clock& clock, rt::MonoTime start) {
  auto now = clock.now();
  if (now < start) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  return us > static_cast<decltype(us)>(kMax) ? kMax : static_cast<std::uint32_t>(us);
}

}  // namespace

bool UdpPreflightReport::allows_peer(const asio::ip::address& peer) const {
  switch (status) {
    case UdpPreflightStatus::Ok:
      return true;
    case UdpPreflightStatus::Blocked:
      return false;
    case UdpPreflightStatus::NoRoute:
      break;
  }
  if (peer.is_v4()) {
    auto b = peer.to_v4().to_bytes();
    return b[0] == 127 || ws::is_private_lan_ipv4(b);
  }
  return peer.to_v6().is_loopback();
}

RouteProbeTargets RouteProbeTargets::production() {
  return {{asio::ip::make_address("1.1.1.1"), 443}, {asio::ip::make_address("2606:4700:4700::1111"), 443}};
}

UdpPreflightReport run_udp_preflight_uncached(const RouteProbeTargets& targets, const rt::Clock& clock) {
  const auto start = clock.now();
  UdpPreflightReport r;
  if (!loopback_self_test()) {
    r.status = UdpPreflightStatus::Blocked;
  } else {
    r.ipv4_route = ipv4_route(targets.ipv4);
    r.ipv6_route = ipv6_route(targets.ipv6);
    r.status = r.ipv4_route || r.ipv6_route ? UdpPreflightStatus::Ok : UdpPreflightStatus::NoRoute;
  }
  r.elapsed_us = micros_since(clock, start);
  return r;
}

}  // namespace wevi_zivara::preflight
