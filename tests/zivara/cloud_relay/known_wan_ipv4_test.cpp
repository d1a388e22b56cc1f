// The public IPv4 addresses this machine already knows: the order of the
// sources, repeats, and the cloud's view only as the last resort.
#include <gtest/gtest.h>

#include <thread>

#include "relay_lab.hpp"
#include "zivara/cloud/relay/public_wan_ipv4s.hpp"

namespace cloud = wevi_zivara::cloud;
using asio::ip::address_v4;
using asio::ip::make_address_v4;
using namespace std::chrono_literals;

namespace {

using Maybe = std::optional<address_v4>;

cloud::KnownWanIpv4Sources sources(Maybe stun, Maybe portmap, Maybe udp_fast) {
  return {[stun] { return stun; }, [portmap] { return portmap; }, [udp_fast] { return udp_fast; }};
}

}  // namespace

TEST(KnownWanIpv4, SourcesInOrderWithoutRepeats) {
  const auto a = make_address_v4("203.0.113.1"), b = make_address_v4("203.0.113.2");
  struct Case {
    const char* name;
    Maybe stun, portmap, udp_fast;
    std::vector<address_v4> want;
  } cases[] = {
      {"none", {}, {}, {}, {}},
      {"all three", a, b, make_address_v4("203.0.113.3"), {a, b, make_address_v4("203.0.113.3")}},
      {"STUN and port mapping agree", a, a, {}, {a}},
      {"fast path only", {}, {}, b, {b}},
      {"port mapping before fast path", {}, b, a, {b, a}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloud::collect_local_known_public_wan_ipv4s(nullptr, sources(c.stun, c.portmap, c.udp_fast)), c.want)
        << c.name;
}

TEST(KnownWanIpv4, TheCloudsViewOnlyWhenNothingElseKnowsOne) {
  struct Case {
    const char* observed;
    bool taken;
  } cases[] = {{"203.0.113.9", true},
               {"10.1.2.3", false},
               {"203.0.113.9:4000", false},
               {"2001:db8::1", false},
               {"100.64.0.1", false}};
  for (const auto& c : cases) {
    wevi_test::CloudFixture fixture;
    ASSERT_TRUE(fixture.started());
    ASSERT_TRUE(fixture.reply("/v1/rendezvous/whoami", {{"json", {{"observed_ip", c.observed}}}}));
    cloud::CloudClient client(fixture.base_url(), cloud::direct_http_client(), cloud::direct_http_client());
    // The cache is filled in the background; the first call only starts that.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (client.cached_whoami_nonblocking() != std::optional<std::string>(c.observed) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    ASSERT_EQ(client.cached_whoami_nonblocking(), std::optional<std::string>(c.observed)) << c.observed;
    const auto none = sources({}, {}, {});
    auto got = cloud::collect_local_known_public_wan_ipv4s(&client, none);
    EXPECT_EQ(got.size(), c.taken ? 1u : 0u) << c.observed;
    if (c.taken) {
      EXPECT_EQ(got[0], make_address_v4(c.observed));
    }
    const auto stun = make_address_v4("198.51.100.4");
    EXPECT_EQ(cloud::collect_local_known_public_wan_ipv4s(&client, sources(stun, {}, {})),
              std::vector<address_v4>{stun})
        << c.observed;
  }
}
