// Whole races, as a caller runs them, to a node whose addresses are
// 127.0.0.x of which one is our live host; with a PIN; and cancelled.
#include <gtest/gtest.h>

#include "connect_fixture.hpp"
#include "support/host_fixture/child_host.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_test::cloud_connect {
namespace {

class LoopbackNodeRace : public testing::Test {
 protected:
  void SetUp() override { use_connect_test_pins(); }
  ConnectRuntime rt_;
};

cc::SmartConnectInputs host_reaching_inputs(wevi_proto::cloud::MeshNodeSummary node, std::optional<std::string> pin) {
  return race_inputs(std::move(node), std::move(pin), host_reaching_net());
}

TEST_F(LoopbackNodeRace, TheLiveAddressOfFiveWinsDirectly) {
  LoopbackHost host(fresh_host_id("node"), "127.0.0.4");
  const std::string port = std::to_string(host.port);
  auto node = node_of(host.host_id, {"127.0.0.2:" + port, "127.0.0.3:" + port, host.address},
                      {"127.0.0.5:" + port, "127.0.0.6:" + port});
  node.public_key_hex = host.backend->host_identity_keypair()->public_key_hex();
  auto r = rt_.run(cc::smart_connect_mesh_node(host_reaching_inputs(node, host.backend->pin)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->second, TransportPathKind::DirectP2p);
  EXPECT_EQ(r->first->identity.host_id, host.host_id);
  EXPECT_NE(r->first->identity.endpoint_url.find("127.0.0.4"), std::string::npos) << r->first->identity.endpoint_url;
  r->first->disconnect();
}

TEST_F(LoopbackNodeRace, OurHostProgramIsFoundAmongTheNodesAddresses) {
  TempDir root;
  ChildHost host(root.path(), HOST_FIXTURE_PATH);
  ASSERT_NE(host.start(), 0) << host.describe();
  // The host listens on every address; the other texts name ports nobody listens on.
  const std::string live = "127.0.0.3:" + std::to_string(host.port);
  auto node = node_of(host.host_id, {"127.0.0.2:" + std::to_string(wevi_test::free_port("127.0.0.2")), live},
                      {"127.0.0.4:" + std::to_string(wevi_test::free_port("127.0.0.4"))});
  node.public_key_hex = host.key_hex;
  auto r = rt_.run(cc::smart_connect_mesh_node(host_reaching_inputs(node, std::string(kFixturePin))));
  ASSERT_TRUE(r) << r.error() << "\n" << host.describe();
  EXPECT_EQ(r->second, TransportPathKind::DirectP2p);
  EXPECT_EQ(r->first->identity.host_id, host.host_id);
  EXPECT_EQ(wevi_zivara::e2ee::get_global_pinned_host_key(host.host_id), host.key_hex);
  r->first->disconnect();
  EXPECT_TRUE(host.stop());
}

TEST_F(LoopbackNodeRace, AWrongPinEndsTheRaceWithTheHostsRefusal) {
  LoopbackHost host(fresh_host_id("node"));
  host.backend->accept_trusted = false;
  auto r = rt_.run(cc::smart_connect_mesh_node(host_reaching_inputs(node_of(host.host_id, {host.address}), "000000")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(cc::is_terminal_host_auth_error(r.error())) << r.error();
}

TEST_F(LoopbackNodeRace, WithAPinTheHostSideNeverSeesTwoAttemptsAtOnce) {
  auto counter = std::make_shared<OpenCounter>();
  SilentListener a("127.0.0.2", counter), b("127.0.0.3", counter);
  LoopbackHost host(fresh_host_id("node"), "127.0.0.4");
  auto in = host_reaching_inputs(node_of(host.host_id, {a.address, b.address, host.address}), host.backend->pin);
  auto r = rt_.run(cc::smart_connect_mesh_node(std::move(in)));
  ASSERT_TRUE(r) << r.error();
  r->first->disconnect();
  EXPECT_EQ(counter->most, 1);
  EXPECT_EQ(counter->accepted, 2);
}

TEST_F(LoopbackNodeRace, CancellingTheRaceClosesEveryConnectionItOpened) {
  SilentListener silent;
  auto net = loopback_net();
  net.profile.lan_probe_timeout_ms = 60'000;
  auto in = race_inputs(node_of(fresh_host_id("node"), {silent.address}), std::nullopt, std::move(net));
  auto r = rt_.run(wevi_zivara::rt::with_timeout(cc::smart_connect_mesh_node(std::move(in)), 1500ms));
  EXPECT_FALSE(r);  // the caller gave up
  EXPECT_EQ(silent.counter().accepted, 1);
  EXPECT_TRUE(holds_within([&] { return silent.counter().open() == 0; }, 10'000ms));
}

}  // namespace
}  // namespace wevi_test::cloud_connect
