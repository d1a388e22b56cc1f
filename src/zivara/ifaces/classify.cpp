#include "zivara/ifaces/classify.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "proto/unicode/utf8.hpp"
#include "zivara/ws/addr/endpoint.hpp"

namespace wevi_zivara::ifaces {
namespace {

using wevi_proto::unicode::trim_white_space;
using ws::in_ipv4_net;

constexpr Ipv4Bytes kDefaultNetmask{255, 255, 255, 0};

constexpr std::array<std::string_view, 30> kVirtualPrefixes = {
    "utun",    "tun",    "tap",    "wg",    "tailscale", "zt",      "mihomo", "clash", "meta",    "sing",
    "nekobox", "docker", "podman", "veth",  "br-",       "virbr",   "lxdbr",  "lxcbr", "incusbr", "cni",
    "flannel", "cali",   "cilium", "vmnet", "vmenet",    "vboxnet", "bridge", "awdl",  "llw",     "anpi"};

constexpr std::array<std::string_view, 16> kFallbackNames = {"wlan0", "wlan1",  "wlan2", "eth0",      "eth1", "swlan0",
                                                             "ap0",   "rndis0", "ncm0",  "usb0",      "tun0", "tun1",
                                                             "tun2",  "ppp0",   "wg0",   "tailscale0"};

bool starts_with_any(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

bool is_physical_name(std::string_view name) { return starts_with_any(name, {"en", "eth", "wl"}); }
bool is_vpn_name(std::string_view name) { return starts_with_any(name, {"tailscale", "wg", "zt", "utun"}); }

bool is_private_v4(const Ipv4Bytes& ip) {
  return in_ipv4_net(ip, 10, 0, 0, 0, 8) || in_ipv4_net(ip, 172, 16, 0, 0, 12) || in_ipv4_net(ip, 192, 168, 0, 0, 16);
}
bool is_shared_space_v4(const Ipv4Bytes& ip) { return in_ipv4_net(ip, 100, 64, 0, 0, 10); }
bool is_benchmark_v4(const Ipv4Bytes& ip) { return in_ipv4_net(ip, 198, 18, 0, 0, 15); }

std::uint32_t to_u32(const Ipv4Bytes& ip) {
  return (std::uint32_t(ip[0]) << 24) | (std::uint32_t(ip[1]) << 16) | (std::uint32_t(ip[2]) << 8) | ip[3];
}
bool same_subnet(const Ipv4Bytes& a, const Ipv4Bytes& b, std::uint32_t mask) {
  return ((to_u32(a) ^ to_u32(b)) & mask) == 0;
}
constexpr std::uint32_t prefix_mask(int bits) { return bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits); }

std::string v4_text(const Ipv4Bytes& ip, std::uint16_t port) { return fmt::format("{}:{}", ws::format_ipv4(ip), port); }

std::string ipv6_plain(const Ipv6Bytes& ip) {
  char buf[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}
std::string v6_text(const Ipv6Bytes& ip, std::uint16_t port) { return fmt::format("[{}]:{}", ipv6_plain(ip), port); }

bool in_fd7a_115c(const Ipv6Bytes& ip) { return ip[0] == 0xfd && ip[1] == 0x7a && ip[2] == 0x11 && ip[3] == 0x5c; }

// First candidate with a physical name, else the first candidate.
std::optional<BindChoice> prefer_physical(const std::vector<const UnixIpv4IfaceEntry*>& candidates) {
  const UnixIpv4IfaceEntry* pick = nullptr;
  for (const auto* e : candidates) {
    if (is_physical_name(e->name)) {
      pick = e;
      break;
    }
    if (!pick) pick = e;
  }
  if (!pick) return std::nullopt;
  return BindChoice{pick->ipv4, pick->if_index};
}

void fallback_scan(const InterfaceSource& os, IfaceScan& scan) {
  auto answers = os.query_named(kFallbackNames);
  if (!answers) return;
  for (std::size_t i = 0; i < kFallbackNames.size() && i < answers->size(); ++i) {
    const std::string_view name = kFallbackNames[i];
    const NamedIface& n = (*answers)[i];
    if (!n.found || !n.up || n.loopback) continue;
    if (name.starts_with("tun") || name.starts_with("ppp")) scan.tun_active = true;
    if (!n.ipv4) continue;
    if (is_benchmark_v4(*n.ipv4)) scan.tun_active = true;
    const bool listed = std::any_of(scan.entries.begin(), scan.entries.end(),
                                    [&](const UnixIpv4IfaceEntry& e) { return e.name == name && e.ipv4 == *n.ipv4; });
    if (listed) continue;
    scan.entries.push_back(
        {std::string(name), n.index, *n.ipv4, n.netmask.value_or(kDefaultNetmask), n.point_to_point});
  }
}

}  // namespace

bool is_virtual_unix_iface_name(std::string_view name) {
  if (name.size() < 2) return false;
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
  return std::any_of(kVirtualPrefixes.begin(), kVirtualPrefixes.end(),
                     [&](std::string_view p) { return std::string_view(lower).starts_with(p); });
}

bool is_usable_interface_ipv4(const Ipv4Bytes& ip) {
  return ip != Ipv4Bytes{0, 0, 0, 0} && !in_ipv4_net(ip, 127, 0, 0, 0, 8) && !in_ipv4_net(ip, 169, 254, 0, 0, 16) &&
         !in_ipv4_net(ip, 224, 0, 0, 0, 4) && !is_benchmark_v4(ip);
}

IfaceScan collect_unix_ipv4_ifaces_and_tun_state(const InterfaceSource& os) {
  IfaceScan scan;
  const auto list = os.read_list();
  if (list) {
    for (const IfAddrRecord& r : *list) {
      if (!r.up || r.loopback || r.family == IfAddrRecord::Family::none) continue;
      if (r.family == IfAddrRecord::Family::ipv4) {
        if (is_benchmark_v4(r.ipv4))
          scan.tun_active = true;
        else if (r.point_to_point && starts_with_any(r.name, {"utun", "tun", "ppp"}))
          scan.tun_active = true;
        scan.entries.push_back(
            {r.name, os.index_of(r.name), r.ipv4, r.netmask.value_or(kDefaultNetmask), r.point_to_point});
      } else if (r.point_to_point && starts_with_any(r.name, {"utun", "tun"})) {
        scan.tun_active = true;
      }
    }
  }
  const bool has_physical_looking = std::any_of(scan.entries.begin(), scan.entries.end(), [](const auto& e) {
    return !e.is_point_to_point && !is_virtual_unix_iface_name(e.name);
  });
  // Also when the list could not be read: the TUN state is then whatever
  // the queries by name find.
  if (!has_physical_looking) fallback_scan(os, scan);
  return scan;
}

std::vector<std::string> detect_local_lan_ips(std::uint16_t port, const InterfaceSource& os) {
  struct Candidate {
    int rank;
    std::string text;
  };
  std::vector<Candidate> candidates;
  for (const UnixIpv4IfaceEntry& e : collect_unix_ipv4_ifaces_and_tun_state(os).entries) {
    if (!is_usable_interface_ipv4(e.ipv4)) continue;
    int rank = 0;
    if (e.is_point_to_point) {
      if (!is_vpn_name(e.name) || !is_shared_space_v4(e.ipv4)) continue;
      rank = 2;
    } else if (is_private_v4(e.ipv4)) {
      rank = e.name.starts_with("bridge") ? 3 : is_physical_name(e.name) ? 0 : 1;
    } else {
      rank = is_physical_name(e.name) ? 2 : 4;
    }
    candidates.push_back({rank, v4_text(e.ipv4, port)});
  }
  if (const auto list = os.read_list()) {
    for (const IfAddrRecord& r : *list) {
      if (!r.up || r.loopback || r.family != IfAddrRecord::Family::ipv6 || r.scope_id != 0) continue;
      if (!ws::is_usable_direct_ipv6(r.ipv6)) continue;
      if (r.point_to_point && !in_fd7a_115c(r.ipv6)) continue;
      candidates.push_back({is_physical_name(r.name) ? 2 : 3, v6_text(r.ipv6, port)});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rank < b.rank; });
  std::vector<std::string> out;
  auto add = [&](std::string text) {
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  };
  for (Candidate& c : candidates) add(std::move(c.text));

  // Route look-ups only: a connected UDP socket picks a source address
  // without sending anything.
  const std::pair<Ipv4Bytes, std::uint16_t> v4_targets[] = {
      {{192, 168, 255, 254}, 1}, {{10, 255, 255, 254}, 1}, {{1, 1, 1, 1}, 80}, {{8, 8, 8, 8}, 80}};
  for (const auto& [target, target_port] : v4_targets) {
    const auto src = os.route_source(IpBytes(target), target_port);
    if (!src) continue;
    if (const auto* v4 = std::get_if<Ipv4Bytes>(&*src); v4 && is_usable_interface_ipv4(*v4)) add(v4_text(*v4, port));
  }
  const Ipv6Bytes v6_targets[] = {
      {0x26, 0x06, 0x47, 0x00, 0x47, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x11},   // 2606:4700:4700::1111
      {0x20, 0x01, 0x48, 0x60, 0x48, 0x60, 0, 0, 0, 0, 0, 0, 0, 0, 0x88, 0x88}};  // 2001:4860:4860::8888
  for (const Ipv6Bytes& target : v6_targets) {
    const auto src = os.route_source(IpBytes(target), 53);
    if (!src) continue;
    if (const auto* v6 = std::get_if<Ipv6Bytes>(&*src); v6 && ws::is_usable_direct_ipv6(*v6)) add(v6_text(*v6, port));
  }
  return out;
}

std::optional<BindChoice> find_local_physical_lan_bind_v4(const Ipv4Bytes& target, const InterfaceSource& os) {
  if (!is_private_v4(target)) return std::nullopt;
  const IfaceScan scan = collect_unix_ipv4_ifaces_and_tun_state(os);
  std::vector<const UnixIpv4IfaceEntry*> candidates;
  for (const auto& e : scan.entries) {
    if (e.is_point_to_point || is_virtual_unix_iface_name(e.name) || !is_usable_interface_ipv4(e.ipv4)) continue;
    const std::uint32_t mask = e.netmask == Ipv4Bytes{0, 0, 0, 0} ? prefix_mask(24) : to_u32(e.netmask);
    if (same_subnet(e.ipv4, target, mask)) candidates.push_back(&e);
  }
  return prefer_physical(candidates);
}

std::optional<BindChoice> find_local_virtual_nic_bind_v4(const Ipv4Bytes& target, const InterfaceSource& os) {
  if (in_ipv4_net(target, 127, 0, 0, 0, 8)) return std::nullopt;
  if (!is_private_v4(target) && !is_shared_space_v4(target)) return std::nullopt;
  const IfaceScan scan = collect_unix_ipv4_ifaces_and_tun_state(os);
  for (const auto& e : scan.entries) {
    if (!(e.is_point_to_point || is_virtual_unix_iface_name(e.name)) || !is_usable_interface_ipv4(e.ipv4)) continue;
    const bool shared = is_shared_space_v4(e.ipv4);
    std::uint32_t mask = to_u32(e.netmask);
    if (mask == 0)
      mask = shared ? prefix_mask(10) : prefix_mask(24);
    else if (mask == prefix_mask(32) && shared)
      mask = prefix_mask(10);
    if (same_subnet(e.ipv4, target, mask)) return BindChoice{e.ipv4, e.if_index};
  }
  return std::nullopt;
}

std::optional<BindChoice> find_primary_physical_egress_v4_if_tun_active(const InterfaceSource& os) {
  const IfaceScan scan = collect_unix_ipv4_ifaces_and_tun_state(os);
  if (!scan.tun_active) return std::nullopt;
  std::vector<const UnixIpv4IfaceEntry*> candidates;
  for (const auto& e : scan.entries) {
    if (e.is_point_to_point || !is_usable_interface_ipv4(e.ipv4) || is_shared_space_v4(e.ipv4) ||
        is_virtual_unix_iface_name(e.name))
      continue;
    candidates.push_back(&e);
  }
  return prefer_physical(candidates);
}

std::uint64_t compute_local_nic_fingerprint(const std::vector<std::string>& addrs) {
  std::set<std::string> ips;
  for (const std::string& raw : addrs) {
    std::string_view s = trim_white_space(raw);
    if (s.starts_with("udp://")) s.remove_prefix(6);
    std::optional<IpBytes> ip;
    if (auto sa = ws::parse_ip_socket_addr(s)) ip = sa->ip;
    if (!ip) ip = ws::parse_ip(s);
    if (!ip) continue;
    if (const auto* v4 = std::get_if<Ipv4Bytes>(&*ip))
      ips.insert(ws::format_ipv4(*v4));
    else
      ips.insert(ipv6_plain(std::get<Ipv6Bytes>(*ip)));
  }
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (const std::string& ip : ips) {
    for (const char c : ip) mix(static_cast<unsigned char>(c));
    mix('|');
  }
  return h;
}

ws::InterfaceQueries system_interface_queries() {
  return ws::InterfaceQueries{
      [](const Ipv4Bytes& t) { return find_local_physical_lan_bind_v4(t); },
      [](const Ipv4Bytes& t) { return find_local_virtual_nic_bind_v4(t); },
      [] { return find_primary_physical_egress_v4_if_tun_active(); },
      [](std::uint16_t port) { return detect_local_lan_ips(port); },
  };
}

void install_system_interface_queries() { ws::install_interface_queries(system_interface_queries()); }

}  // namespace wevi_zivara::ifaces
