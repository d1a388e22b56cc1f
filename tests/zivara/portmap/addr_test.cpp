/*
 * Checks the address rules and gateway planning that decide which router a port mapping request
 * goes to. Table-driven cases pin the edges of the routable and private ranges, then the strict
 * "address:port" parser. The gateway tests follow the data from route table text to private
 * default gateways, and on to a candidate list that also draws on the host's own addresses. All
 * input is literal text except one read of a missing path, so no network is needed.
 */
#include <gtest/gtest.h>

#include "ipv4_text.hpp"
#include "zivara/portmap/addr.hpp"
#include "zivara/portmap/gateways.hpp"

namespace wevi_zivara::portmap {
namespace {

TEST(RoutableWan, TableOfAddresses) {
  struct Case {
    const char* addr;
    bool routable;
  } cases[] = {
      {"0.0.0.0", false},    {"255.255.255.255", false}, {"10.1.2.3", false},        {"127.0.0.1", false},
      {"172.16.0.1", false}, {"172.31.0.1", false},      {"192.168.1.1", false},     {"169.254.1.1", false},
      {"100.64.0.1", false}, {"100.127.255.255", false}, {"100.72.0.9", false},      {"198.18.0.1", false},
      {"198.19.0.1", false}, {"224.0.0.1", false},       {"239.255.255.250", false}, {"240.0.0.1", false},
      {"100.128.0.1", true}, {"172.32.0.1", true},       {"0.1.2.3", true},          {"203.0.113.9", true},
      {"192.0.2.1", true},   {"198.51.100.7", true},     {"192.0.0.8", true},        {"8.8.8.8", true},
      {"198.20.0.1", true},  {"223.255.255.255", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_routable_wan_ipv4(ip(c.addr)), c.routable) << c.addr;
}

TEST(PrivateLan, SharedSpaceAndLoopbackAreNotLan) {
  struct Case {
    const char* addr;
    bool lan;
  } cases[] = {
      {"10.0.0.1", true},     {"172.16.5.4", true},  {"172.31.255.255", true},
      {"192.168.0.1", true},  {"100.64.0.1", false}, {"127.0.0.1", false},
      {"169.254.0.1", false}, {"172.32.0.1", false}, {"203.0.113.20", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_private_lan_v4(ip(c.addr)), c.lan) << c.addr;
}

TEST(Endpoint4, ParsesOnlyIpv4SocketAddresses) {
  EXPECT_EQ(parse_endpoint4("192.168.1.5:0"), (Endpoint4{ip("192.168.1.5"), 0}));
  EXPECT_EQ(parse_endpoint4("10.0.0.2:17588"), (Endpoint4{ip("10.0.0.2"), 17588}));
  for (const char* bad : {"192.168.1.5", "[fd00::1]:0", "192.168.1.5:", "192.168.1.5:65536", "192.168.1.5:+1",
                          "host:80", "192.168.1.5:1x"})
    EXPECT_FALSE(parse_endpoint4(bad)) << bad;
  EXPECT_EQ(format_endpoint4({ip("203.0.113.2"), 7001}), "203.0.113.2:7001");
}

// The kernel prints each address as a little-endian hex word, so the bytes read from right to
// left: 0101A8C0 gives C0 A8 01 01, which is 192.168.1.1. Rows with a bad or absent gateway are
// skipped without ending the parse.
TEST(Gateways, RouteTableDefaultRoutesWithPrivateGateways) {
  const char* table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"    // a LAN route, not default
      "wlan0\t00000000\t+FE00000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"  // 10.0.0.254, with a '+'
      "tun0\t00000000\t010040AC\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"     // 172.64.0.1: public
      "vpn0\t00000000\t1FE03A8C0\t0003\n"                                 // more than 32 bits
      "vpn1\t00000000\t00FE02A8C0\t0003\n"                                // leading zeros: 192.168.2.254
      "bad\t00000000\tZZ\n"
      "short\t00000000\n"
      "eth1\t00000000\t0101A8C0\t0003\n";  // a duplicate
  EXPECT_EQ(route_table_gateways(table), (std::vector<Ipv4>{ip("192.168.1.1"), ip("10.0.0.254"), ip("192.168.2.254")}));
  EXPECT_TRUE(route_table_gateways("").empty());
}

TEST(Gateways, CandidatesFromRoutesThenLocalAddresses) {
  struct Case {
    const char* name;
    std::string table;
    std::vector<std::string> local_ips;
    std::optional<Ipv4> local;
    std::vector<Ipv4> candidates;
  } cases[] = {
      {"route then derived, deduplicated",
       "eth0 00000000 0101A8C0 0003\n",
       {"192.168.1.5:0"},
       ip("192.168.1.5"),
       {ip("192.168.1.1"), ip("192.168.1.254")}},
      {"only default route points to a public address",
       "eth0 00000000 0900710B 0003\n",
       {"10.20.30.40:0"},
       ip("10.20.30.40"),
       {ip("10.20.30.1"), ip("10.20.30.254")}},
      {"host that is .1 itself", "", {"192.168.1.1:0"}, ip("192.168.1.1"), {ip("192.168.1.254")}},
      {"non-private and IPv6 texts skipped, first private is local",
       "",
       {"[fd00::5]:0", "100.70.0.1:0", "203.0.113.4:0", "172.20.1.9:0", "192.168.7.254:0"},
       ip("172.20.1.9"),
       {ip("172.20.1.1"), ip("172.20.1.254"), ip("192.168.7.1")}},
      {"no private local address",
       "eth0 00000000 0101A8C0 0003\n",
       {"127.0.0.1:0", "100.64.0.9:0"},
       std::nullopt,
       {ip("192.168.1.1")}},
  };
  for (const auto& c : cases) {
    auto plan = plan_gateways(c.table, c.local_ips);
    EXPECT_EQ(plan.local, c.local) << c.name;
    EXPECT_EQ(plan.candidates, c.candidates) << c.name;
  }
}

TEST(Gateways, UnreadableRouteTableIsEmpty) { EXPECT_EQ(read_route_table("/nonexistent/route"), ""); }

}  // namespace
}  // namespace wevi_zivara::portmap
