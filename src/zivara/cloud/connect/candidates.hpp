#pragma once
// The preparation of a smart connect race: what this controller knows of
// its own network, the node's addresses gathered, ranked and split into
// LAN and WAN candidates, and the relay head start and tie-break window.
// Pure given a `LocalNetView`, so the rules can be checked without a network.
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "proto/cloud/mesh_node.hpp"
#include "proto/policy/net_profile.hpp"
#include "zivara/cloud/connect/candidate_rank.hpp"

namespace wevi_zivara::cloud {

inline constexpr std::uint16_t kDefaultWrpPort = 17582;

// This controller's side, read once per race.
struct LocalNetView {
  wevi_proto::policy::DynamicNetworkProfile profile;
  std::vector<std::string> my_lan_addrs;  // "a.b.c.d:0" / "[v6]:0"
  std::vector<ws::Ipv4Bytes> my_public_ipv4s;
  bool udp_open = false;  // UDP towards any peer, asked only when punching or simul-open is on
  // Whether a physical interface / a virtual (VPN) interface routes to a private target.
  std::function<bool(const ws::Ipv4Bytes&)> physical_route;
  std::function<bool(const ws::Ipv4Bytes&)> virtual_route;
};

struct CandidatePlan {
  PeerLanLocality locality = PeerLanLocality::ZivaraWan;
  bool same_lan = false;
  bool peer_elsewhere = false;
  bool ipv6_usable = false;
  bool lan_route_known = false;
  std::set<Prefix24> my_prefixes;
  std::vector<std::string> candidates;  // gathered, in rank order
  std::vector<std::string> lan_candidates, wan_candidates;
};

// Drops empty texts and ones ending in ":0", duplicates, "udp://" forms unless
// punching is on and UDP open, IPv6 unless enabled, 100.64/10 unless enabled.
std::vector<std::string> gather_candidates(const wevi_proto::cloud::MeshNodeSummary& node, const LocalNetView& net);

CandidatePlan plan_candidates(const wevi_proto::cloud::MeshNodeSummary& node, const LocalNetView& net);

struct RaceTimes {
  std::chrono::milliseconds head_start{0};
  std::chrono::milliseconds tiebreak{0};
};
RaceTimes race_times(const CandidatePlan& plan, const LocalNetView& net, bool pin_given, bool cloud_session);

// "[a, b]": the list form of the start record.
std::string list_form(const std::vector<std::string>& items);

}  // namespace wevi_zivara::cloud
