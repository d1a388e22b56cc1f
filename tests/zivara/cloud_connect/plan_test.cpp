// How a race turns a node's addresses into LAN and WAN candidates, and how
// long it gives the direct paths before and after the relay.
#include <gtest/gtest.h>

#include "zivara/cloud/connect/candidates.hpp"

namespace wevi_test::cloud_connect {
namespace {

namespace cc = wevi_zivara::cloud;
using Texts = std::vector<std::string>;

cc::LocalNetView lan_view(bool udp_open = true) {
  cc::LocalNetView v;
  v.my_lan_addrs = {"192.168.1.10:0"};
  v.udp_open = udp_open;
  v.physical_route = [](const wevi_zivara::ws::Ipv4Bytes& a) { return a[0] == 192 && a[1] == 168 && a[2] == 1; };
  v.virtual_route = [](const wevi_zivara::ws::Ipv4Bytes& a) { return a[0] == 10 && a[1] == 8; };
  return v;
}

wevi_proto::cloud::MeshNodeSummary node(Texts lan, Texts wan, std::uint16_t wrp_port = 17582) {
  wevi_proto::cloud::MeshNodeSummary n;
  n.device_id = "target";
  n.lan_addrs = std::move(lan);
  n.wan_addrs = std::move(wan);
  n.wrp_port = wrp_port;
  return n;
}

TEST(CandidatePlan, GatheringDropsEmptyZeroPortDuplicateAndDisabledForms) {
  auto net = lan_view();
  const auto n = node({"192.168.1.7:17582", "", "10.0.0.5:0", "udp://1.2.3.4:5000", "udp://nonsense"},
                      {"192.168.1.7:17582", "[2606:4700::1]:17582", "100.64.0.9:17582", "relay.example:443"});
  EXPECT_EQ(cc::gather_candidates(n, net), (Texts{"192.168.1.7:17582", "udp://1.2.3.4:5000", "[2606:4700::1]:17582",
                                                  "100.64.0.9:17582", "relay.example:443"}));

  net.udp_open = false;
  net.profile.enable_ipv6_direct = false;
  net.profile.enable_cgnat_direct = false;
  EXPECT_EQ(cc::gather_candidates(n, net), (Texts{"192.168.1.7:17582", "relay.example:443"}));

  net.udp_open = true;
  net.profile.enable_udp_hole_punch = false;
  EXPECT_EQ(cc::gather_candidates(n, net), (Texts{"192.168.1.7:17582", "relay.example:443"}));
}

TEST(CandidatePlan, SplittingSendsPrivateAddressesToLanWithTheSessionPort) {
  const auto plan = cc::plan_candidates(node({"192.168.1.7:4000"}, {"203.0.113.5:17582"}, 0), lan_view());
  EXPECT_TRUE(plan.same_lan);
  EXPECT_TRUE(plan.lan_route_known);
  EXPECT_EQ(plan.lan_candidates, (Texts{"192.168.1.7:4000", "192.168.1.7:17582"}));
  EXPECT_EQ(plan.wan_candidates, (Texts{"203.0.113.5:17582"}));

  // Loopback is LAN as it stands and makes the route known.
  const auto local = cc::plan_candidates(node({"127.0.0.2:5000"}, {}), lan_view());
  EXPECT_TRUE(local.lan_route_known);
  EXPECT_EQ(local.lan_candidates, (Texts{"127.0.0.2:5000"}));
}

TEST(CandidatePlan, PrivateAddressesOfAPeerElsewhereAreDroppedUnlessAVpnReachesThem) {
  auto net = lan_view();
  net.my_public_ipv4s = {{198, 51, 100, 4}};
  // DifferentWan: the node's own 192.168.1/24 is another LAN of the same numbers.
  const auto plan = cc::plan_candidates(node({"192.168.1.7:17582", "10.8.0.3:17582"}, {"203.0.113.5:17582"}), net);
  EXPECT_EQ(cc::locality_name(plan.locality), "DifferentWan");
  EXPECT_TRUE(plan.peer_elsewhere);
  EXPECT_EQ(plan.lan_candidates, (Texts{"10.8.0.3:17582"}));
  EXPECT_EQ(plan.wan_candidates, (Texts{"203.0.113.5:17582"}));

  // ZivaraWan with a WAN address: the same rule.
  auto far = lan_view();
  far.my_lan_addrs = {"172.20.0.2:0"};
  const auto zplan = cc::plan_candidates(node({"192.168.50.7:17582"}, {"203.0.113.5:17582"}), far);
  EXPECT_EQ(cc::locality_name(zplan.locality), "ZivaraWan");
  EXPECT_TRUE(zplan.lan_candidates.empty());
  // Without any WAN address the private candidate is still tried.
  const auto only_lan = cc::plan_candidates(node({"192.168.50.7:17582"}, {}), far);
  EXPECT_EQ(only_lan.lan_candidates, (Texts{"192.168.50.7:17582"}));
  EXPECT_FALSE(only_lan.lan_route_known);
}

TEST(CandidatePlan, CandidatesAreSplitInRankOrder) {
  const auto plan = cc::plan_candidates(
      node({"192.168.1.7:17582", "127.0.0.3:17582"}, {"203.0.113.5:17582", "udp://203.0.113.5:9"}), lan_view());
  EXPECT_EQ(plan.candidates,
            (Texts{"192.168.1.7:17582", "127.0.0.3:17582", "udp://203.0.113.5:9", "203.0.113.5:17582"}));
  EXPECT_EQ(plan.lan_candidates, (Texts{"192.168.1.7:17582", "127.0.0.3:17582"}));
  EXPECT_EQ(plan.wan_candidates, (Texts{"udp://203.0.113.5:9", "203.0.113.5:17582"}));
}

struct TimesCase {
  const char* name;
  Texts lan, wan;
  bool pin, udp_open, cloud;
  std::uint32_t lan_head, tiebreak;
  std::chrono::milliseconds head, window;
};

TEST(RaceTimes, HeadStartAndTieBreakFollowTheSituation) {
  using std::chrono::milliseconds;
  const TimesCase cases[] = {
      {"same LAN, PIN", {"192.168.1.7:17582"}, {}, true, false, false, 100, 400, milliseconds(320), milliseconds(400)},
      {"same LAN, no PIN",
       {"192.168.1.7:17582"},
       {},
       false,
       false,
       false,
       100,
       400,
       milliseconds(100),
       milliseconds(400)},
      {"same LAN, PIN, no candidate",
       {"192.168.1.7:0"},
       {},
       true,
       false,
       false,
       100,
       400,
       milliseconds(100),
       milliseconds(400)},
      {"other WAN, public IPv4 only",
       {},
       {"203.0.113.5:17582"},
       false,
       false,
       false,
       260,
       400,
       milliseconds(240),
       milliseconds(400)},
      {"CGNAT candidate",
       {},
       {"100.64.0.9:17582"},
       false,
       false,
       false,
       260,
       400,
       milliseconds(340),
       milliseconds(400)},
      {"UDP CGNAT candidate",
       {},
       {"udp://100.64.0.9:17582"},
       false,
       true,
       false,
       260,
       400,
       milliseconds(340),
       milliseconds(400)},
      {"tie-break 0, UDP closed",
       {},
       {"203.0.113.5:17582"},
       false,
       false,
       true,
       260,
       0,
       milliseconds(240),
       milliseconds(0)},
      {"tie-break 0, UDP open, cloud",
       {},
       {"203.0.113.5:17582"},
       false,
       true,
       true,
       260,
       0,
       milliseconds(240),
       milliseconds(260)},
      {"tie-break 0, UDP open, no cloud",
       {},
       {"203.0.113.5:17582"},
       false,
       true,
       false,
       260,
       0,
       milliseconds(240),
       milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = lan_view(c.udp_open);
    if (c.lan.empty()) net.my_lan_addrs = {"172.20.0.2:0"};
    net.profile.lan_head_start_ms = c.lan_head;
    net.profile.relay_p2p_tiebreak_ms = c.tiebreak;
    const auto plan = cc::plan_candidates(node(c.lan, c.wan), net);
    const auto t = cc::race_times(plan, net, c.pin, c.cloud);
    EXPECT_EQ(t.head_start.count(), c.head.count());
    EXPECT_EQ(t.tiebreak.count(), c.window.count());
  }
}

}  // namespace
}  // namespace wevi_test::cloud_connect
