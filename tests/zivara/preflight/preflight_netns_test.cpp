// The real preflight in namespaces set up for each outcome:
//   ok:       loopback up, a veth with an address and a default route;
//   no route: loopback up, nothing else;
//   blocked:  loopback down (the self-test datagram cannot be sent).
// Route look-ups send nothing, so the production targets are used as they are.
#include <gtest/gtest.h>

#include "support/ns_loop.hpp"
#include "zivara/preflight/edge_echo.hpp"
#include "zivara/preflight/udp_preflight.hpp"

namespace wp = wevi_zivara::preflight;
using wevi_test::netns::Namespace;
using wevi_test::netns::NsLoop;

TEST(UdpPreflightNetns, OkWithARouteOut) {
  WEVI_REQUIRE_NETNS();
  wevi_test::netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  NsLoop t(pair.a.name());
  ASSERT_TRUE(t.ok());
  auto r = t.call([] { return wp::run_udp_preflight_uncached(); });
  EXPECT_EQ(r.status, wp::UdpPreflightStatus::Ok);
  EXPECT_TRUE(r.ipv4_route);
  EXPECT_FALSE(r.ipv6_route);
  EXPECT_TRUE(r.allows_peer(asio::ip::make_address("203.0.113.1")));
}

TEST(UdpPreflightNetns, NoRouteWithLoopbackOnly) {
  WEVI_REQUIRE_NETNS();
  Namespace ns("nr");
  ASSERT_TRUE(ns.ok() && ns.lo_up());
  NsLoop t(ns.name());
  ASSERT_TRUE(t.ok());
  auto r = t.call([] { return wp::run_udp_preflight_uncached(); });
  EXPECT_EQ(r.status, wp::UdpPreflightStatus::NoRoute);
  EXPECT_FALSE(r.ipv4_route || r.ipv6_route);
  EXPECT_TRUE(r.allows_peer(asio::ip::make_address("192.168.1.9")));
  EXPECT_FALSE(r.allows_peer(asio::ip::make_address("203.0.113.1")));
}

TEST(UdpPreflightNetns, BlockedWhenLoopbackDropsUdp) {
  WEVI_REQUIRE_NETNS();
  Namespace ns("bl");  // loopback left down
  ASSERT_TRUE(ns.ok());
  NsLoop t(ns.name());
  ASSERT_TRUE(t.ok());
  auto r = t.call([] { return wp::run_udp_preflight_uncached(); });
  EXPECT_EQ(r.status, wp::UdpPreflightStatus::Blocked);
  EXPECT_FALSE(r.ipv4_route || r.ipv6_route);
  EXPECT_FALSE(r.allows_peer(asio::ip::make_address("127.0.0.1")));
}
