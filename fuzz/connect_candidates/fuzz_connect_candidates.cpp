// A node's address lists and a host's punch-hole answer, as the cloud hands
// them to a controller, through candidate gathering, ranking, locality, the
// LAN/WAN split and the reading of the answer.
//
// Input: a flags byte (UDP open, IPv6 direct, CGNAT direct, hole punching,
// same-prefix routes), then sections separated by lines holding only "--":
// my LAN addresses, my public IPv4 addresses, the node's LAN addresses, the
// node's WAN addresses, one line with the node's session port, and the rest
// as one frame of the punch exchange (a "punch_hole_ready" answer for the
// session "s", say).
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proto/signal/envelope.hpp"
#include "support/fuzz_target.hpp"
#include "support/record_forms.hpp"
#include "zivara/cloud/connect/candidates.hpp"
#include "zivara/cloud/connect/hole_punch.hpp"
#include "zivara/cloud/connect/punch_exchange.hpp"

namespace fuzz_connect_candidates {

namespace {

namespace cc = wevi_zivara::cloud;
namespace ws = wevi_zivara::ws;
using wevi_fuzz::check;

std::vector<std::vector<std::string>> sections(std::string_view text, std::string& rest) {
  std::vector<std::vector<std::string>> out(1);
  while (!text.empty() && out.size() < 6) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line == "--") {
      out.emplace_back();
      continue;
    }
    out.back().emplace_back(line);
  }
  rest = std::string(text);
  out.resize(6);
  return out;
}

bool unique(const std::vector<std::string>& v) { return std::set<std::string>(v.begin(), v.end()).size() == v.size(); }

void ranking(const std::vector<std::string>& candidates, const cc::CandidatePlan& plan) {
  for (const auto& c : candidates) {
    const auto rank = cc::candidate_dial_rank(c, plan.same_lan, plan.my_prefixes, plan.ipv6_usable);
    check(rank <= 5);
    const std::string_view rest = std::string_view(c).starts_with(cc::kUdpCandidatePrefix)
                                      ? std::string_view(c).substr(cc::kUdpCandidatePrefix.size())
                                      : std::string_view(c);
    check((rank == 5) == !cc::parse_socket_addr(rest).has_value());
    if (rank < 5) check(cc::parse_endpoint_ip(rest).has_value());
  }
  auto sorted = candidates;
  cc::sort_candidates_by_rank(sorted, plan.same_lan, plan.my_prefixes, plan.ipv6_usable);
  check(std::is_permutation(sorted.begin(), sorted.end(), candidates.begin(), candidates.end()));
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const auto a = cc::candidate_dial_rank(sorted[i - 1], plan.same_lan, plan.my_prefixes, plan.ipv6_usable);
    const auto b = cc::candidate_dial_rank(sorted[i], plan.same_lan, plan.my_prefixes, plan.ipv6_usable);
    check(a <= b);
    if (a == b) {  // stable: equal ranks keep their order
      const auto ia = std::find(candidates.begin(), candidates.end(), sorted[i - 1]);
      const auto ib = std::find(candidates.begin(), candidates.end(), sorted[i]);
      check(ia < ib || sorted[i - 1] == sorted[i]);
    }
  }
}

void plan_checks(const wevi_proto::cloud::MeshNodeSummary& node, const cc::LocalNetView& net) {
  const auto gathered = cc::gather_candidates(node, net);
  check(unique(gathered));
  for (const auto& c : gathered) {
    check(!c.empty() && !(c.size() >= 2 && c.ends_with(":0")));
    const bool listed = std::find(node.lan_addrs.begin(), node.lan_addrs.end(), c) != node.lan_addrs.end() ||
                        std::find(node.wan_addrs.begin(), node.wan_addrs.end(), c) != node.wan_addrs.end();
    check(listed);
    if (std::string_view(c).starts_with(cc::kUdpCandidatePrefix))
      check(net.udp_open && net.profile.enable_udp_hole_punch);
  }
  const auto plan = cc::plan_candidates(node, net);
  check(plan.candidates.size() == gathered.size());
  check(plan.same_lan == (plan.locality == cc::PeerLanLocality::SameLan));
  check(unique(plan.lan_candidates) && unique(plan.wan_candidates));
  for (const auto& l : plan.lan_candidates) {
    auto sa = cc::parse_socket_addr(l);
    check(sa && std::holds_alternative<ws::Ipv4Bytes>(sa->ip));
    const auto& a = std::get<ws::Ipv4Bytes>(sa->ip);
    check(ws::is_private_lan_ipv4(a) && !cc::is_shared_space_v4(a));
  }
  for (const auto& w : plan.wan_candidates)
    check(std::find(plan.candidates.begin(), plan.candidates.end(), w) != plan.candidates.end());
  ranking(gathered, plan);

  // A node that lists a loopback address anywhere is on this LAN.
  auto with_loopback = node;
  with_loopback.wan_addrs.push_back("127.0.0.1:1");
  check(cc::classify_peer_lan_locality(net.my_lan_addrs, net.my_public_ipv4s, with_loopback.lan_addrs,
                                       with_loopback.wan_addrs) == cc::PeerLanLocality::SameLan);
  const auto t = cc::race_times(plan, net, true, true);
  check(t.head_start.count() >= 0 && t.tiebreak.count() >= 0);
}

// The answer reader against the envelope reader it stands on: only a
// "punch_hole_ready" of the request's session gives addresses, exactly the
// listed ones; then the punch targets among them.
void answer_checks(const std::string& text) {
  constexpr std::string_view kSession = "s";
  const auto answer = cc::read_punch_answer(text, kSession);
  auto env = wevi_proto::cloud::SignalEnvelope::deserialize_json(text);
  const auto* ready = env ? env->get<wevi_proto::cloud::SignalEnvelope::PunchHoleReady>() : nullptr;
  const bool ours = ready && ready->session_id == kSession;
  if (ours) {
    check(answer && *answer && **answer == ready->host_addrs);
  } else if (answer) {
    check(!*answer);  // only a refusal answers besides our own ready
  }
  if (!ours) return;
  const auto targets = cc::punch_targets(ready->host_addrs);
  std::size_t udp_v4 = 0;
  for (const auto& a : ready->host_addrs) {
    if (!std::string_view(a).starts_with(cc::kUdpCandidatePrefix)) continue;
    auto sa = cc::parse_socket_addr(std::string_view(a).substr(cc::kUdpCandidatePrefix.size()));
    if (sa && std::holds_alternative<ws::Ipv4Bytes>(sa->ip) && sa->port != 0) ++udp_v4;
  }
  check(targets.size() == udp_v4);
  for (const auto& t : targets) check(t.address().is_v4() && t.port() != 0);
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_connect_candidates)(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string rest;
  auto s = sections(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), rest);
  const std::uint8_t flags = data[0];
  cc::LocalNetView net;
  net.udp_open = flags & 1;
  net.profile.enable_ipv6_direct = flags & 2;
  net.profile.enable_cgnat_direct = flags & 4;
  net.profile.enable_udp_hole_punch = flags & 8;
  const bool routes = flags & 16;
  net.physical_route = [routes](const ws::Ipv4Bytes& a) { return routes && a[0] == 192; };
  net.virtual_route = [routes](const ws::Ipv4Bytes& a) { return routes && a[0] == 10; };
  net.my_lan_addrs = s[0];
  for (const auto& p : s[1])
    if (auto v4 = ws::parse_ipv4(p)) net.my_public_ipv4s.push_back(*v4);
  wevi_proto::cloud::MeshNodeSummary node;
  node.lan_addrs = s[2];
  node.wan_addrs = s[3];
  if (!s[4].empty()) node.wrp_port = static_cast<std::uint16_t>(std::atoi(s[4][0].c_str()));
  plan_checks(node, net);
  for (const auto& c : node.lan_addrs) (void)cc::is_terminal_host_auth_error(c);
  answer_checks(rest);
  return 0;
}

}  // namespace fuzz_connect_candidates
