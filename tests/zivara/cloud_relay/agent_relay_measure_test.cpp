// The mesh agent and the relay measurement: a registered device warms the
// round-trip table of its base, and the network reset forgets the table and
// the nearest-relay entries.
#include <gtest/gtest.h>

#include <thread>

#include "relay_lab.hpp"
#include "support/scoped_env.hpp"
#include "zivara/cloud/agent/mesh_agent.hpp"
#include "zivara/cloud/agent/transport_reset.hpp"
#include "zivara/cloud/relay/relay_warmup.hpp"

namespace cloud = wevi_zivara::cloud;
using namespace std::chrono_literals;

namespace {

wevi_proto::cloud::MeshDeviceRegistration relay_test_registration() {
  wevi_proto::cloud::MeshDeviceRegistration r;
  r.device_id = "dev-relay-measure";
  r.display_name = "Relay Measure";
  r.os_platform = "linux";
  r.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
  r.public_key_hex = std::string(64, 'a');
  return r;
}

}  // namespace

TEST(AgentRelayMeasure, RegistrationWarmsTheTableAndTheResetForgetsIt) {
  wevi_test::ScopedEnv env;  // the process-wide clients must not take a proxy
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.unset(name);
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(161, {{"node_id", "a"}});
  auto handle = cloud::spawn_cloud_mesh_agent(lab.cloud.base_url(), "at-agent", relay_test_registration(), nullptr);
  ASSERT_TRUE(lab.cloud.wait_requests("/v1/mesh/relay/nodes", 1, 20s));
  EXPECT_EQ(lab.cloud.requests_for("/v1/mesh/relay/nodes")[0]["headers"].value("authorization", ""), "Bearer at-agent");
  auto& table = cloud::relay_rtt_table_cache();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!table.entry() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(table.entry());
  EXPECT_EQ(table.entry()->base, lab.cloud.base_url());
  EXPECT_EQ(wevi_test::ids_of(table.entry()->probes), std::vector<std::string>{"a"});
  handle.stop_signal->send(true);

  cloud::nearest_relay_cache().store({"b", {}, 1, {}});
  cloud::nearest_relay_empty_cache().mark("b", {});
  cloud::reset_network_transports();
  EXPECT_FALSE(table.entry());
  EXPECT_FALSE(cloud::nearest_relay_cache().entry());
  EXPECT_FALSE(cloud::nearest_relay_empty_cache().entry());
}
