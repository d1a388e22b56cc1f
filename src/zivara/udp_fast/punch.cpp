#include "zivara/udp_fast/punch.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "proto/unicode/utf8.hpp"
#include "zivara/rt/timeout.hpp"
#include "zivara/udp_fast/datagram.hpp"
#include "zivara/udp_fast/mux.hpp"
#include "zivara/udp_fast/relay_addr.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::udp_fast {

namespace {

constexpr std::size_t kMaxCandidates = 12;
constexpr std::size_t kNeighbourListLimit = 23;

asio::awaitable<void> punch_burst(std::vector<udp::endpoint> targets, std::shared_ptr<udp::socket> v4,
                                  std::shared_ptr<udp::socket> v6) {
  std::uint64_t r = 0;
  vault::fill_random(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
  for (std::size_t wave = 0; wave < kPunchWaveDelays.size(); ++wave) {
    co_await rt::sleep_for(kPunchWaveDelays[wave]);
    const auto d = build_punch_datagram(r + wave);
    for (const auto& t : targets) {
      const auto& s = t.address().is_v6() ? v6 : v4;
      if (!s || !s->is_open()) continue;
      (void)::sendto(s->native_handle(), d.data(), d.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                     static_cast<const sockaddr*>(t.data()), static_cast<socklen_t>(t.size()));
    }
  }
}

}  // namespace

bool is_public_wan_ipv4(const asio::ip::address_v4& ip) {
  const auto b = ip.to_bytes();
  const ws::Ipv4Bytes bytes{b[0], b[1], b[2], b[3]};
  return ws::is_public_unicast_ipv4(bytes) && !ws::in_ipv4_net(bytes, 240, 0, 0, 0, 4);
}

std::vector<udp::endpoint> build_punch_targets(const std::vector<std::string>& candidates) {
  std::vector<udp::endpoint> out;
  auto contains = [&](const udp::endpoint& e) { return std::find(out.begin(), out.end(), e) != out.end(); };
  for (std::size_t i = 0; i < std::min(candidates.size(), kMaxCandidates); ++i) {
    std::string_view t = wevi_proto::unicode::trim_white_space(candidates[i]);
    if (t.size() >= 6 && t.starts_with("udp://")) t.remove_prefix(6);
    auto ep = parse_socket_addr(t);
    if (!ep || ep->port() == 0) continue;
    const auto addr = ep->address();
    if (addr.is_v6()) {
      if (addr.is_loopback()) continue;
      if (!contains(*ep)) out.push_back(*ep);
      continue;
    }
    if (addr.to_v4().to_bytes()[0] == 127) continue;
    if (!contains(*ep)) out.push_back(*ep);
    if (!is_public_wan_ipv4(addr.to_v4())) continue;
    for (int delta : {1, -1, 2}) {
      const int port = static_cast<int>(ep->port()) + delta;
      const udp::endpoint n(addr, static_cast<std::uint16_t>(port));
      if (port < 1024 || port > 65535 || contains(n) || out.size() > kNeighbourListLimit) continue;
      out.push_back(n);
    }
  }
  return out;
}

std::array<std::uint8_t, 20> build_punch_datagram(std::uint64_t burst_number) {
  std::array<std::uint8_t, 20> d{};
  d[0] = kMagic[0];
  d[1] = kMagic[1];
  d[2] = kTypePunch;
  d[3] = kChannelController;
  put_u64(d.data() + 4, burst_number);
  return d;
}

void HostUdpMux::punch_towards_peer_addrs(const std::vector<std::string>& candidates) {
  auto targets = build_punch_targets(candidates);
  if (targets.empty() || stopped_) return;
  asio::co_spawn(ex_, punch_burst(std::move(targets), primary_, v6_), asio::detached);
}

void active_host_punch_towards(const std::vector<std::string>& candidates, ActiveMuxSlot& slot) {
  if (auto mux = slot.get()) mux->punch_towards_peer_addrs(candidates);
}

}  // namespace wevi_zivara::udp_fast
