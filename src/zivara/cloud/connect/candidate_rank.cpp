/*
 * Judges from the address lists of two sides whether a peer is on the same network, on a shared
 * overlay or across the internet, and sorts dial candidates so that the most promising come first.
 * Both tasks parse address text into IPv4 or IPv6 bytes and compare network prefixes. Text that
 * does not parse is skipped in the judgement and ranked last in the sorting. A separate test
 * searches error texts for known markers. Nothing here keeps state between calls.
 */
#include "zivara/cloud/connect/candidate_rank.hpp"

#include <algorithm>

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara::cloud {
namespace {

using ws::Ipv4Bytes;
using ws::Ipv6Bytes;

// 10/8, 172.16/12, 192.168/16: the private ranges of the locality scan.
bool is_rfc1918(const Ipv4Bytes& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

// Called only for addresses that are not loopback, shared space or private.
bool counts_as_public(const Ipv4Bytes& a) {
  if (a == Ipv4Bytes{0, 0, 0, 0}) return false;
  // Link-local addresses repeat on every network, so two equal prefixes would prove nothing.
  if (a[0] == 169 && a[1] == 254) return false;
  if (a[0] >= 224) return false;  // 224/4 and 240/4
  // The mask drops the lowest bit, so 18 and 19 both match: 198.18/15, the range set aside for
  // benchmarks.
  if (a[0] == 198 && (a[1] & 0xFE) == 18) return false;
  return true;
}

bool is_v6_loopback(const Ipv6Bytes& a) {
  Ipv6Bytes one{};
  one[15] = 1;
  return a == one;
}

bool in_overlay_v6(const Ipv6Bytes& a) { return a[0] == 0xfd && a[1] == 0x7a && a[2] == 0x11 && a[3] == 0x5c; }

// The first N bytes as a set key: 6 bytes make a /48, 8 bytes a /64.
template <std::size_t N>
std::array<std::uint8_t, N> head(const Ipv6Bytes& a) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(a.begin(), N, out.begin());
  return out;
}

Prefix24 prefix_of(const Ipv4Bytes& a) { return {a[0], a[1], a[2]}; }

void append_new_ipv4(std::vector<Ipv4Bytes>& list, const Ipv4Bytes& a) {
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

}  // namespace

std::string_view locality_name(PeerLanLocality l) {
  switch (l) {
    case PeerLanLocality::SameLan:
      return "SameLan";
    case PeerLanLocality::OverlayMesh:
      return "OverlayMesh";
    case PeerLanLocality::DifferentWan:
      return "DifferentWan";
    case PeerLanLocality::ZivaraWan:
      return "ZivaraWan";
  }
  // Reached only by a value outside the enumerators above.
  return "ZivaraWan";
}

bool is_loopback_v4(const Ipv4Bytes& ip) { return ip[0] == 127; }
bool is_shared_space_v4(const Ipv4Bytes& ip) { return ip[0] == 100 && (ip[1] & 0xC0) == 0x40; }

std::optional<ws::IpBytes> parse_endpoint_ip(std::string_view text) {
  auto rest = wevi_proto::unicode::trim_white_space(text);
  if (rest.starts_with(kUdpCandidatePrefix)) rest.remove_prefix(kUdpCandidatePrefix.size());
  if (auto sa = parse_socket_addr(rest)) return sa->ip;
  if (auto v4 = ws::parse_ipv4(rest)) return ws::IpBytes(*v4);
  if (auto v6 = ws::parse_ipv6(rest)) return ws::IpBytes(*v6);
  return std::nullopt;
}

PeerLanLocality classify_peer_lan_locality(const std::vector<std::string>& my_lan_addrs,
                                           const std::vector<Ipv4Bytes>& my_public_ipv4s,
                                           const std::vector<std::string>& node_lan_addrs,
                                           const std::vector<std::string>& node_wan_addrs) {
  bool my_shared_space = false, my_overlay_v6 = false;
  std::set<Prefix24> my_private24;
  std::set<std::array<std::uint8_t, 6>> my_ula48;
  std::set<std::array<std::uint8_t, 8>> my_64;
  std::vector<Ipv4Bytes> my_public = my_public_ipv4s;
  for (const auto& text : my_lan_addrs) {
    auto ip = parse_endpoint_ip(text);
    if (!ip) continue;
    if (const auto* a = std::get_if<Ipv4Bytes>(&*ip)) {
      // The order matters: `counts_as_public` relies on shared space, loopback and private
      // addresses having been sorted out before it.
      if (is_shared_space_v4(*a))
        my_shared_space = true;
      else if (is_loopback_v4(*a))
        continue;
      else if (is_rfc1918(*a))
        my_private24.insert(prefix_of(*a));
      else if (counts_as_public(*a))
        append_new_ipv4(my_public, *a);
      continue;
    }
    const auto& b = std::get<Ipv6Bytes>(*ip);
    if (!ws::is_usable_direct_ipv6(b)) continue;
    // Addresses starting with fd are compared by /48 and can only point to an overlay; other
    // usable ones are compared by /64, which stands for one network.
    if (b[0] == 0xfd) {
      my_ula48.insert(head<6>(b));
      if (in_overlay_v6(b)) my_overlay_v6 = true;
    } else {
      my_64.insert(head<8>(b));
    }
  }

  bool node_shared_space = false, node_private = false, shared_private24 = false, shared_overlay = false,
       shared_64 = false;
  std::vector<Ipv4Bytes> node_public;
  for (const auto* list : {&node_lan_addrs, &node_wan_addrs}) {
    for (const auto& text : *list) {
      auto ip = parse_endpoint_ip(text);
      if (!ip) continue;
      if (const auto* a = std::get_if<Ipv4Bytes>(&*ip)) {
        // A loopback address of the peer settles the answer at once, before any other evidence is
        // weighed. On our own side a loopback address says nothing and is skipped.
        if (is_loopback_v4(*a)) return PeerLanLocality::SameLan;
        if (is_shared_space_v4(*a)) {
          node_shared_space = true;
        } else if (is_rfc1918(*a)) {
          node_private = true;
          if (my_private24.contains(prefix_of(*a))) shared_private24 = true;
        } else if (counts_as_public(*a)) {
          append_new_ipv4(node_public, *a);
        }
        continue;
      }
      const auto& b = std::get<Ipv6Bytes>(*ip);
      if (is_v6_loopback(b)) return PeerLanLocality::SameLan;
      if (!ws::is_usable_direct_ipv6(b)) continue;
      if (b[0] == 0xfd) {
        if ((my_overlay_v6 && in_overlay_v6(b)) || my_ula48.contains(head<6>(b))) shared_overlay = true;
      } else if (my_64.contains(head<8>(b))) {
        shared_64 = true;
      }
    }
  }

  // A common IPv6 /64 outranks all the IPv4 evidence below.
  if (shared_64) return PeerLanLocality::SameLan;
  const bool overlay = (my_shared_space && node_shared_space) || shared_overlay;
  const auto other = overlay ? PeerLanLocality::OverlayMesh : PeerLanLocality::ZivaraWan;
  if (!my_public.empty() && !node_public.empty()) {
    bool shared_public24 = false;
    for (const auto& m : my_public)
      for (const auto& n : node_public) shared_public24 = shared_public24 || prefix_of(m) == prefix_of(n);
    if (shared_public24) return node_private ? PeerLanLocality::SameLan : other;
    // Different public networks overrule a matching private /24, since ranges such as 192.168.1
    // are in use in countless separate homes.
    return overlay ? PeerLanLocality::OverlayMesh : PeerLanLocality::DifferentWan;
  }
  // With no public address on one of the sides, a matching private /24 is the best evidence left.
  return shared_private24 ? PeerLanLocality::SameLan : other;
}

// Lower ranks are dialled first: 0 for loopback or a private address in one of our own prefixes on
// the same LAN, 1 for usable IPv6 or shared space, 2 for other IPv4 with the UDP prefix and 3
// without it, 4 for other private addresses and unusable IPv6, 5 for text that does not parse as
// address and port.
std::uint8_t candidate_dial_rank(std::string_view candidate, bool same_lan, const std::set<Prefix24>& my_prefixes,
                                 bool ipv6_usable) {
  std::uint8_t public_class = 3;
  if (candidate.starts_with(kUdpCandidatePrefix)) {
    candidate.remove_prefix(kUdpCandidatePrefix.size());
    public_class = 2;
  }
  auto sa = parse_socket_addr(candidate);
  if (!sa) return 5;
  if (const auto* b = std::get_if<Ipv6Bytes>(&sa->ip)) return ipv6_usable && ws::is_usable_direct_ipv6(*b) ? 1 : 4;
  const auto& a = std::get<Ipv4Bytes>(sa->ip);
  if (is_loopback_v4(a)) return 0;
  const bool private_ip = ws::is_private_lan_ipv4(a);
  if (same_lan && private_ip && my_prefixes.contains(prefix_of(a))) return 0;
  // Tested before the private case, so shared space gets rank 1 whatever `private_ip` says about
  // it.
  if (is_shared_space_v4(a)) return 1;
  if (private_ip) return 4;
  return public_class;
}

void sort_candidates_by_rank(std::vector<std::string>& candidates, bool same_lan, const std::set<Prefix24>& my_prefixes,
                             bool ipv6_usable) {
  if (candidates.size() < 2) return;
  std::vector<std::pair<std::uint8_t, std::string>> ranked;
  ranked.reserve(candidates.size());
  // The move is safe beside the ranking call: std::move only casts, and the string is taken inside
  // emplace_back, after the rank has been worked out from the intact text.
  for (auto& c : candidates)
    ranked.emplace_back(candidate_dial_rank(c, same_lan, my_prefixes, ipv6_usable), std::move(c));
  // Stable, so candidates of equal rank keep the order in which they came.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < ranked.size(); ++i) candidates[i] = std::move(ranked[i].second);
}

// True when any marker occurs anywhere in the text, as in "error: rate_limited". The search is
// case-sensitive: "Unauthorized" does not match "unauthorized". A changed error text therefore
// needs its marker changed here as well.
bool is_terminal_host_auth_error(std::string_view text) {
  static constexpr std::string_view kMarkers[] = {
      "pin_or_token_required",
      "invalid_pin_or_token",
      "zivara_control_disabled",
      "manual_rejected",
      "connection_cancelled",
      "unauthorized",
      "auth_required",
      "rate_limited",
      "HOST_IDENTITY_MISMATCH",
      "cross-account",
      "cross_account",
      "安全码",
      "安全密码",
      "连接密码",
      "安全令牌",
      "动态口令",
      "防爆破",
      "保护锁定",
      "被控端已拒绝",
      "拒绝远控连接",
      "超时未确认",
  };
  for (auto m : kMarkers)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

}  // namespace wevi_zivara::cloud
