// The account's token never travels in clear to another machine: every request that
// carries it, HTTP (a bearer header) and the signaling WebSocket (its first message),
// is refused before anything is sent when the cloud's address is plain http to a host
// that is not this computer, however the caller came by the address. The cloud runs in
// namespace b on 10.77.0.2, our client in namespace a; the cloud must see nothing.
#include <gtest/gtest.h>

#include <string>

#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/netns.hpp"
#include "support/netns_cloud.hpp"
#include "zivara/cloud/agent/mesh_agent.hpp"
#include "zivara/cloud/client/cloud_client.hpp"

namespace {

using namespace wevi_zivara::cloud;
namespace netns = wevi_test::netns;

// What the refusal says, for a request over `scheme` to 10.77.0.2.
std::string refusal(const std::string& scheme) {
  return "refusing to send the account's token over plain " + scheme +
         " to 10.77.0.2: anyone on that network could read it and act as this account. Sign in again with the "
         "cloud's https:// address, or set the private cloud's address to https:// (plain http is accepted only "
         "for localhost, 127.0.0.0/8 and ::1)";
}

template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  return r ? std::string("(succeeded)") : r.error();
}

TEST(TokenTransport, PlainHttpToAnotherMachineSendsNoToken) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  auto cloud = netns::in_netns(
      pair.b.name(), [] { return std::make_unique<wevi_test::CloudFixture>(std::vector<std::string>{}, "10.77.0.2"); });
  ASSERT_TRUE(cloud && cloud->started());
  netns::DrainedNsLoop loop(pair.a.name());
  ASSERT_TRUE(loop.ok());
  for (const std::string& base : {cloud->base_url(), "HTTP://10.77.0.2:" + std::to_string(cloud->port()) + "/",
                                  "10.77.0.2:" + std::to_string(cloud->port())}) {
    SCOPED_TRACE(base);
    auto client = loop.call([&] { return wevi_test::cloud_client_here(base); });
    // The calls of `zivara devices`, the account view and the policy refresh.
    EXPECT_EQ(error_of(loop.run([&] { return client.list_nodes("token-on-lan"); })),
              "list mesh nodes failed: " + refusal("http"));
    EXPECT_NE(error_of(loop.run([&] { return client.get_profile("token-on-lan"); })).find(refusal("http")),
              std::string::npos);
    EXPECT_NE(error_of(loop.run([&] { return client.refresh_policy("token-on-lan", "dev-1"); })).find(refusal("http")),
              std::string::npos);
    // The signaling connection of the agent, the hole punch and the self-hosted bridge.
    auto signal = loop.run([&]() -> asio::awaitable<std::string> {
      auto conn = co_await connect_signal_ws(base);
      co_return conn ? std::string("(connected)") : conn.error().message;
    });
    EXPECT_EQ(signal, refusal("ws"));
  }
  EXPECT_EQ(cloud->requests_for().size(), 0u);
  EXPECT_FALSE(cloud->wait_signal_open(1, std::chrono::milliseconds(0)));
  // The same address is reachable: a call without a token goes through.
  auto client = loop.call([&] { return wevi_test::cloud_client_here(cloud->base_url()); });
  (void)loop.run([&] { return client.fetch_authority_pubkey(); });
  EXPECT_EQ(cloud->requests_for().size(), 1u);
}

}  // namespace
