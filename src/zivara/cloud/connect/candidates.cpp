#include "zivara/cloud/connect/candidates.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace wevi_zivara::cloud {
namespace {

bool ends_in_zero_port(const std::string& s) { return s.size() >= 2 && s.ends_with(":0"); }

void append_new_text(std::vector<std::string>& list, std::string s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

std::string ipv4_text(const ws::Ipv4Bytes& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

}  // namespace

std::vector<std::string> gather_candidates(const wevi_proto::cloud::MeshNodeSummary& node, const LocalNetView& net) {
  std::vector<std::string> kept;
  for (const auto* list : {&node.lan_addrs, &node.wan_addrs}) {
    for (const auto& addr : *list) {
      if (addr.empty() || ends_in_zero_port(addr)) continue;
      if (std::find(kept.begin(), kept.end(), addr) != kept.end()) continue;
      if (std::string_view(addr).starts_with(kUdpCandidatePrefix)) {
        if (!net.profile.enable_udp_hole_punch || !net.udp_open) continue;
        if (!parse_socket_addr(std::string_view(addr).substr(kUdpCandidatePrefix.size()))) continue;
        kept.push_back(addr);
        continue;
      }
      if (auto sa = parse_socket_addr(addr)) {
        if (std::holds_alternative<ws::Ipv6Bytes>(sa->ip) && !net.profile.enable_ipv6_direct) continue;
        if (const auto* a = std::get_if<ws::Ipv4Bytes>(&sa->ip);
            a && is_shared_space_v4(*a) && !net.profile.enable_cgnat_direct)
          continue;
      }
      kept.push_back(addr);  // host names included
    }
  }
  return kept;
}

CandidatePlan plan_candidates(const wevi_proto::cloud::MeshNodeSummary& node, const LocalNetView& net) {
  CandidatePlan p;
  p.locality = classify_peer_lan_locality(net.my_lan_addrs, net.my_public_ipv4s, node.lan_addrs, node.wan_addrs);
  p.same_lan = p.locality == PeerLanLocality::SameLan;
  p.peer_elsewhere = (p.locality == PeerLanLocality::OverlayMesh || p.locality == PeerLanLocality::DifferentWan) &&
                     !net.my_public_ipv4s.empty();
  for (const auto& mine : net.my_lan_addrs) {
    if (auto sa = parse_socket_addr(mine))
      if (const auto* a = std::get_if<ws::Ipv4Bytes>(&sa->ip)) p.my_prefixes.insert({(*a)[0], (*a)[1], (*a)[2]});
    if (!mine.empty() && mine.front() == '[') p.ipv6_usable = net.profile.enable_ipv6_direct;
  }
  p.candidates = gather_candidates(node, net);
  sort_candidates_by_rank(p.candidates, p.same_lan, p.my_prefixes, p.ipv6_usable);

  const bool node_has_wan = !node.wan_addrs.empty();
  const std::uint16_t wrp_port = node.wrp_port == 0 ? kDefaultWrpPort : node.wrp_port;
  for (const auto& c : p.candidates) {
    auto sa = parse_socket_addr(c);
    const auto* a = sa ? std::get_if<ws::Ipv4Bytes>(&sa->ip) : nullptr;
    if (a && is_loopback_v4(*a)) {
      p.lan_route_known = true;
      append_new_text(p.lan_candidates, c);
      continue;
    }
    if (a && ws::is_private_lan_ipv4(*a) && !is_shared_space_v4(*a)) {
      if ((net.physical_route && net.physical_route(*a)) || p.my_prefixes.contains({(*a)[0], (*a)[1], (*a)[2]}))
        p.lan_route_known = true;
      const bool via_vpn = net.virtual_route && net.virtual_route(*a);
      if (!via_vpn && (p.peer_elsewhere || (p.locality == PeerLanLocality::ZivaraWan && node_has_wan))) continue;
      append_new_text(p.lan_candidates, c);
      if (sa->port != wrp_port) append_new_text(p.lan_candidates, fmt::format("{}:{}", ipv4_text(*a), wrp_port));
      continue;
    }
    append_new_text(p.wan_candidates, c);
  }
  return p;
}

RaceTimes race_times(const CandidatePlan& plan, const LocalNetView& net, bool pin_given, bool cloud_session) {
  using std::chrono::milliseconds;
  const auto& prof = net.profile;
  bool fast_path = plan.locality == PeerLanLocality::OverlayMesh;
  for (const auto& c : plan.candidates) {
    if (fast_path) break;
    std::string_view rest = c;
    if (rest.starts_with(kUdpCandidatePrefix)) rest.remove_prefix(kUdpCandidatePrefix.size());
    auto sa = parse_socket_addr(rest);
    if (!sa) continue;
    if (const auto* a = std::get_if<ws::Ipv4Bytes>(&sa->ip))
      fast_path = is_shared_space_v4(*a);
    else
      fast_path = plan.ipv6_usable && ws::is_usable_direct_ipv6(std::get<ws::Ipv6Bytes>(sa->ip));
  }
  RaceTimes t;
  t.head_start = milliseconds(plan.same_lan ? prof.lan_head_start_ms
                                            : (fast_path ? prof.ipv6_head_start_ms : prof.wan_ipv4_head_start_ms));
  const bool any_candidate = !plan.lan_candidates.empty() || !plan.wan_candidates.empty();
  if (pin_given && any_candidate && t.head_start < milliseconds(321)) t.head_start = milliseconds(320);
  t.tiebreak = milliseconds(prof.relay_p2p_tiebreak_ms);
  if (t.tiebreak < milliseconds(261) && net.udp_open && cloud_session) t.tiebreak = milliseconds(260);
  return t;
}

std::string list_form(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"' + items[i] + '"';
  }
  return out + "]";
}

}  // namespace wevi_zivara::cloud
