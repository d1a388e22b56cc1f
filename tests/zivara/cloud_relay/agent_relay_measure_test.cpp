// The mesh agent and the relay measurement: a registered device warms the
// round-trip table of its base, and the network reset forgets the table and
// the nearest-relay entries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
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

// The trusted authority key, the table and the stores are process-wide, and the key cannot be
// forgotten: this runs in a child process of its own, which reports on stderr what went wrong.
bool registration_warms_and_reset_forgets() {
  bool ok = true;
  const auto check = [&](bool cond, const char* what) {
    if (!cond) std::fprintf(stderr, "failed: %s\n", what);
    ok = ok && cond;
  };
  wevi_test::ScopedEnv env;  // the process-wide clients must not take a proxy
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
    env.unset(name);
  wevi_test::RelayLab lab;
  check(lab.cloud.started(), "the cloud fixture started");
  if (!ok) return false;
  lab.node(161, {{"node_id", "a"}});
  auto handle = cloud::spawn_cloud_mesh_agent(lab.cloud.base_url(), "at-agent", relay_test_registration(), nullptr);
  check(lab.cloud.wait_requests("/v1/mesh/relay/nodes", 1, 20s), "the relay nodes listed after registering");
  const auto listings = lab.cloud.requests_for("/v1/mesh/relay/nodes");
  check(!listings.empty() && listings[0]["headers"].value("authorization", "") == "Bearer at-agent",
        "listed with the account's token");
  auto& table = cloud::relay_rtt_table_cache();
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!table.entry() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const auto entry = table.entry();
  check(entry && entry->base == lab.cloud.base_url(), "a table for the agent's base");
  check(entry && wevi_test::ids_of(entry->probes) == std::vector<std::string>{"a"}, "the node measured");
  handle.stop_signal->send(true);

  cloud::nearest_relay_cache().store({"b", {}, 1, {}});
  cloud::nearest_relay_empty_cache().mark("b", {});
  cloud::reset_network_transports();
  check(!table.entry(), "the reset empties the table");
  check(!cloud::nearest_relay_cache().entry(), "the reset empties the nearest relay");
  check(!cloud::nearest_relay_empty_cache().entry(), "the reset empties the empty-list marker");
  return ok;
}

}  // namespace

TEST(AgentRelayMeasure, RegistrationWarmsTheTableAndTheResetForgetsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(registration_warms_and_reset_forgets() ? 0 : 1), testing::ExitedWithCode(0), "");
}
