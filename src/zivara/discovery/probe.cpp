#include "zivara/discovery/probe.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>

#include <asio/socket_base.hpp>
#include <asio/this_coro.hpp>

#include "zivara/discovery/lan_io.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/rt/cloexec_socket.hpp"
#include "zivara/rt/race.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/udp_fast/relay_addr.hpp"
#include "zivara/ws/addr/endpoint.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::discovery {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr int kIpUnicastIf = 50;

bool is_private_v4(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return ws::in_ipv4_net(b, 10, 0, 0, 0, 8) || ws::in_ipv4_net(b, 172, 16, 0, 0, 12) ||
         ws::in_ipv4_net(b, 192, 168, 0, 0, 16);
}

bool is_probe_target_v4(const asio::ip::address_v4& a) { return is_private_v4(a) || a.to_bytes()[0] == 127; }

std::optional<asio::ip::address_v4> candidate_v4(const std::string& text) {
  auto ep = udp_fast::parse_socket_addr(text);
  if (!ep || !ep->address().is_v4()) return std::nullopt;
  return ep->address().to_v4();
}

// The physical probe socket: bound to the physical interface on the peer's
// subnet (with no peer, that of this machine's first LAN address).
std::optional<udp::socket> bind_physical_lan_probe_udp(asio::any_io_executor ex,
                                                       std::optional<asio::ip::address_v4> peer) {
  if (!peer) {
    for (const auto& t : ifaces::detect_local_lan_ips(0)) {
      auto ip = candidate_v4(t);
      if (ip && ip->to_bytes()[0] != 127) {
        peer = ip;
        break;
      }
    }
    if (!peer) return std::nullopt;
  }
  auto choice = ifaces::find_local_physical_lan_bind_v4(peer->to_bytes());
  if (!choice) return std::nullopt;
  udp::socket s(ex);
  std::error_code ec;
  rt::open_cloexec(s, udp::v4(), ec);
  if (ec) return std::nullopt;
  s.set_option(asio::socket_base::broadcast(true), ec);
  const std::uint32_t index = htonl(choice->if_index.value_or(0));
  (void)::setsockopt(s.native_handle(), IPPROTO_IP, kIpUnicastIf, &index, sizeof index);
  s.bind(udp::endpoint(asio::ip::address_v4(choice->addr), 0), ec);
  if (ec) return std::nullopt;
  return s;
}

struct Arrival {
  Datagram d;
  bool physical = false;
};

asio::awaitable<Arrival> receive_either(udp::socket& main, std::span<std::uint8_t> main_buf, udp::endpoint& main_from,
                                        udp::socket* physical, std::span<std::uint8_t> phys_buf,
                                        udp::endpoint& phys_from) {
  using namespace wevi_zivara::rt::race_operators;
  if (!physical) co_return Arrival{co_await receive_datagram(main, main_buf, main_from), false};
  auto r = co_await (receive_datagram(main, main_buf, main_from) || receive_datagram(*physical, phys_buf, phys_from));
  if (r.index() == 0) co_return Arrival{std::get<0>(r), false};
  co_return Arrival{std::get<1>(r), true};
}

}  // namespace

ProbeNet ProbeNet::production() {
  ProbeNet net;
  net.physical = &bind_physical_lan_probe_udp;
  return net;
}

std::chrono::milliseconds probe_window(std::uint64_t timeout_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 20, 600));
}

std::string lan_probe_result_addr(const udp::endpoint& source, std::uint16_t port,
                                  const std::optional<asio::ip::address_v4>& private_peer) {
  const auto ip = source.address();
  if (ip.is_v6() && !ip.to_v6().is_loopback()) return socket_addr_text(udp::endpoint(ip.to_v6(), port));
  const bool loopback = ip.is_v6() || ip.to_v4().to_bytes()[0] == 127;
  if (loopback && private_peer) return socket_addr_text(udp::endpoint(*private_peer, port));
  return socket_addr_text(udp::endpoint(ip, port));
}

asio::awaitable<std::optional<std::string>> probe_lan_peer_instant(std::string host_id,
                                                                   std::vector<std::string> candidates,
                                                                   std::uint64_t timeout_ms, ProbeNet net) {
  const std::string wanted(ws::trim_unicode_space(host_id));
  if (wanted.empty()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  auto main = bind_probe_socket(ex);
  if (!main) co_return std::nullopt;

  std::optional<asio::ip::address_v4> peer;
  std::vector<asio::ip::address_v4> targets;
  for (const auto& c : candidates) {
    auto ip = candidate_v4(c);
    if (!ip) continue;
    if (!peer && is_private_v4(*ip)) peer = ip;
    if (is_probe_target_v4(*ip)) targets.push_back(*ip);
  }
  std::optional<udp::socket> physical;
  if (net.physical) physical = net.physical(ex, peer);

  auto both = [&](udp::endpoint to) -> asio::awaitable<void> {
    if (physical) co_await send_probe(*physical, to);
    co_await send_probe(*main, to);
  };
  for (std::uint16_t p : lan_probe_ports(net.port)) {
    co_await send_probe(*main, udp::endpoint(net.lan.loopback, p));
    for (const auto& t : targets) co_await both(udp::endpoint(t, p));
    for (const auto& b : directed_broadcasts(net.lan.local_lan_ips(p))) co_await both(udp::endpoint(b, p));
    co_await send_probe(*main, udp::endpoint(net.lan.broadcast, p));
  }

  const auto deadline = Clock::now() + probe_window(timeout_ms);
  std::array<std::uint8_t, kBeaconBuffer> main_buf, phys_buf;
  udp::endpoint main_from, phys_from;
  for (;;) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return std::nullopt;
    auto got = co_await rt::with_timeout(
        receive_either(*main, main_buf, main_from, physical ? &*physical : nullptr, phys_buf, phys_from), left);
    if (!got) co_return std::nullopt;
    if (got->d.ec) continue;
    const auto& buf = got->physical ? phys_buf : main_buf;
    auto beacon = parse_beacon(std::span<const std::uint8_t>(buf.data(), got->d.n));
    if (!beacon) continue;
    auto session_port = wevi_proto::lan_probe_session_port(*beacon, wanted);
    if (!session_port) continue;
    co_return lan_probe_result_addr(got->physical ? phys_from : main_from, *session_port, peer);
  }
}

}  // namespace wevi_zivara::discovery
