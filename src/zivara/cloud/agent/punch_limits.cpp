#include "zivara/cloud/agent/punch_limits.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "proto/unicode/utf8.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/ws/addr/interfaces.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::cloud {

namespace {

using wevi_proto::unicode::trim_white_space;
using ws::Ipv4Bytes;
using ws::Ipv6Bytes;
using Prefix24 = std::array<std::uint8_t, 3>;

bool in_prefix(const Ipv4Bytes& ip, std::uint8_t a, std::uint8_t b, int prefix) {
  return ws::in_ipv4_net(ip, a, b, 0, 0, prefix);
}

bool keep_v4(const Ipv4Bytes& ip, bool loopback_cloud, const std::set<Prefix24>& own) {
  if (ip == Ipv4Bytes{0, 0, 0, 0} || ip == Ipv4Bytes{255, 255, 255, 255}) return false;
  if (in_prefix(ip, 224, 0, 4) || in_prefix(ip, 169, 254, 16)) return false;
  if (in_prefix(ip, 127, 0, 8)) return loopback_cloud;
  if (in_prefix(ip, 10, 0, 8) || in_prefix(ip, 172, 16, 12) || in_prefix(ip, 192, 168, 16))
    return loopback_cloud || own.contains(Prefix24{ip[0], ip[1], ip[2]});
  const Prefix24 p{ip[0], ip[1], ip[2]};
  return p != Prefix24{192, 0, 2} && p != Prefix24{198, 51, 100} && p != Prefix24{203, 0, 113};
}

// An IPv4-mapped address (::ffff:a.b.c.d) reaches the IPv4 address itself,
// so it is judged by the IPv4 rules.
bool keep_v6(const Ipv6Bytes& ip, bool loopback_cloud, const std::set<Prefix24>& own) {
  bool mapped = ip[10] == 0xff && ip[11] == 0xff;
  for (int i = 0; i < 10; ++i) mapped = mapped && ip[i] == 0;
  if (mapped) return keep_v4({ip[12], ip[13], ip[14], ip[15]}, loopback_cloud, own);
  Ipv6Bytes loopback{};
  loopback[15] = 1;
  if (ip == Ipv6Bytes{}) return false;
  if (ip[0] == 0xff || (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80)) return false;
  if (ip == loopback || (ip[0] & 0xfe) == 0xfc) return loopback_cloud;
  return true;
}

// The standard compressed form (RFC 5952).
std::string ipv6_text(const Ipv6Bytes& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::set<Prefix24> own_ipv4_prefixes(const ifaces::InterfaceSource& os) {
  std::set<Prefix24> out;
  for (const auto& text : ifaces::detect_local_lan_ips(0, os))
    if (auto a = ws::parse_ip_socket_addr(text))
      if (const auto* v4 = std::get_if<Ipv4Bytes>(&a->ip)) out.insert(Prefix24{(*v4)[0], (*v4)[1], (*v4)[2]});
  return out;
}

}  // namespace

std::optional<std::vector<std::string>> PunchHoleCooldown::try_acquire(std::string_view target_device_id,
                                                                       std::uint64_t network_fingerprint,
                                                                       rt::MonoTime now) {
  const std::string_view target = trim_white_space(target_device_id);
  auto r = map_.with([&](auto& map) -> std::optional<std::vector<std::string>> {
    if (target.empty()) return std::vector<std::string>{};
    if (map.size() >= kPruneAt)
      std::erase_if(map, [now](const auto& kv) { return now - kv.second.attempted_at >= kPruneAge; });
    if (auto it = map.find(target); it != map.end()) {
      const auto& e = it->second;
      if (e.network_fingerprint == network_fingerprint && now - e.attempted_at < kWindow) return e.host_addrs;
    }
    map.insert_or_assign(std::string(target), PunchHoleAttempt{now, network_fingerprint, {}});
    return std::nullopt;
  });
  return r ? std::move(*r) : std::nullopt;
}

void PunchHoleCooldown::record_response(std::string_view target_device_id, std::uint64_t network_fingerprint,
                                        const std::vector<std::string>& host_addrs) {
  const std::string_view target = trim_white_space(target_device_id);
  (void)map_.with([&](auto& map) {
    auto it = map.find(target);
    if (it != map.end() && it->second.network_fingerprint == network_fingerprint) it->second.host_addrs = host_addrs;
  });
}

void PunchHoleCooldown::clear() {
  (void)map_.with([](auto& map) { map.clear(); });
}

std::size_t PunchHoleCooldown::size() const {
  auto r = map_.read([](const auto& map) { return map.size(); });
  return r ? *r : 0;
}

PunchHoleCooldown& punch_hole_cooldown() {
  static auto* cooldown = new PunchHoleCooldown;
  return *cooldown;
}

std::optional<std::vector<std::string>> try_acquire_punch_hole_slot(std::string_view target_device_id,
                                                                    std::uint64_t network_fingerprint,
                                                                    rt::MonoTime now) {
  return punch_hole_cooldown().try_acquire(target_device_id, network_fingerprint, now);
}

void record_punch_hole_response(std::string_view target_device_id, std::uint64_t network_fingerprint,
                                const std::vector<std::string>& host_addrs) {
  punch_hole_cooldown().record_response(target_device_id, network_fingerprint, host_addrs);
}

std::vector<std::string> sanitize_punch_hole_candidates(const std::vector<std::string>& candidates, bool loopback_cloud,
                                                        const ifaces::InterfaceSource& os) {
  const std::set<Prefix24> own = own_ipv4_prefixes(os);
  std::vector<std::string> out;
  for (const auto& candidate : candidates) {
    if (out.size() >= kMaxPunchCandidates) break;
    std::string_view text = trim_white_space(candidate);
    const bool udp = text.starts_with("udp://");
    if (udp) text.remove_prefix(6);
    const auto addr = ws::parse_ip_socket_addr(text);
    if (!addr || addr->port < 1024) continue;
    std::string kept;
    if (const auto* v4 = std::get_if<Ipv4Bytes>(&addr->ip)) {
      if (!keep_v4(*v4, loopback_cloud, own)) continue;
      kept = fmt::format("{}:{}", ws::format_ipv4(*v4), addr->port);
    } else {
      const auto& v6 = std::get<Ipv6Bytes>(addr->ip);
      if (!keep_v6(v6, loopback_cloud, own)) continue;
      kept = fmt::format("[{}]:{}", ipv6_text(v6), addr->port);
    }
    if (udp) kept.insert(0, "udp://");
    if (std::find(out.begin(), out.end(), kept) == out.end()) out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace wevi_zivara::cloud
