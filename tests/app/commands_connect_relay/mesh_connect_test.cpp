// smart_connect_mesh_node through the dispatcher against our host on
// 127.0.0.1 (the race's view of this controller's network injected, so no
// test depends on this machine's interfaces): two calls at once make one
// connection, a connected client is reused, a forced reconnect replaces only
// the client seen at the start, the self check, and what smart connect is
// handed: the relay (a saved one, else the private cloud) and the account
// user id (the lease's, else the relay key's scope when there is no cloud).
#include "relay_test.hpp"
#include "zivara/cloud_connect/connect_fixture.hpp"

namespace {

using namespace wevi_test::relay_commands;
namespace cc = wevi_zivara::cloud;
using wevi_test::cloud_connect::host_reaching_net;
using wevi_test::cloud_connect::node_of;
using wevi_test::cloud_connect::quiet_env;

// What the relay stage of a race was handed; it refuses every time.
struct SeenRelay {
  std::mutex m;
  std::optional<cc::RelayStageInputs> inputs;
  std::optional<std::string> relay_id;
  cc::RelayStage stage() {
    return [this](cc::RelayStageInputs in) -> asio::awaitable<cc::StageResult> {
      std::lock_guard lock(m);
      if (in.self_hosted_relay) relay_id = in.self_hosted_relay->id;
      inputs = std::move(in);
      co_return cc::StageResult(std::unexpect, "scripted relay refused");
    };
  }
};

class MeshConnect : public CloudStageTest {
 protected:
  MeshConnect() {
    stage.relay_env().race = [this] {
      auto env = quiet_env(host_reaching_net());
      env.relay = relay.stage();
      return env;
    };
  }
  static json node_json(const wevi_proto::cloud::MeshNodeSummary& n) { return wevi_proto::json::write_value(n); }
  std::future<ConnectStage::Answer> start_connect(const json& node, json pin, bool force = false,
                                                  json relay_id = nullptr) {
    return stage.start("smart_connect_mesh_node", {{"node", node},
                                                   {"securityPin", std::move(pin)},
                                                   {"selfHostedRelayId", std::move(relay_id)},
                                                   {"forceReconnect", force}});
  }
  ConnectStage::Answer connect(const json& node, json pin, bool force = false, json relay_id = nullptr) {
    auto a = start_connect(node, std::move(pin), force, std::move(relay_id));
    return ConnectStage::wait(a);
  }

  SeenRelay relay;
};

TEST_F(MeshConnect, TwoCallsAtOnceMakeOneConnection) {
  ChildHost* host = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(host) << stage.failures();
  const json node = node_json(node_of(host->host_id, {host->address()}));
  auto first = start_connect(node, kPin);
  auto second = start_connect(node, kPin);
  const json a = ok(ConnectStage::wait(first)), b = ok(ConnectStage::wait(second));
  EXPECT_EQ(a.at("host_id"), host->host_id);
  EXPECT_EQ(b.at("host_id"), host->host_id);
  EXPECT_EQ(a.at("transport_kind"), "direct_p2p");
  EXPECT_EQ(host->connected_names_once(1).size(), 1u);
  EXPECT_EQ(audit_events(*host, "auth_pin_verified"), 1u);
  EXPECT_EQ(registered_count(), 1u);
  const auto lease = stage.state().lookup_authorized_session_lease(host->host_id);
  ASSERT_TRUE(lease && lease->mesh_node);
  EXPECT_EQ(lease->mesh_node->device_id, host->host_id);
  EXPECT_EQ(stage.state().unseal_lease_pin(*lease), kPin);
}

TEST_F(MeshConnect, ReuseAndForcedReconnect) {
  ChildHost* host = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(host) << stage.failures();
  const json node = node_json(node_of(host->host_id, {host->address()}));
  ASSERT_EQ(connect(node, kPin).kind, Kind::Json);
  auto first = registered(host->host_id);
  ASSERT_TRUE(first);

  // A connected client is answered as it is, whatever the arguments.
  EXPECT_EQ(ok(connect(node, "   ")).at("connected"), true);
  EXPECT_EQ(registered(host->host_id), first);
  EXPECT_EQ(host->connected_names_once(1).size(), 1u);

  const json view = ok(connect(node, kPin, true));
  EXPECT_EQ(view.at("host_id"), host->host_id);
  auto second = registered(host->host_id);
  EXPECT_NE(second, first);
  EXPECT_FALSE(first->is_connected());
  EXPECT_EQ(host->connected_names_once(2).size(), 2u);

  // A forced reconnect that fails leaves no client behind.
  const json gone = node_json(node_of(host->host_id, {"127.0.0.1:1"}));
  EXPECT_FALSE(error_of(connect(gone, kPin, true)).empty());
  EXPECT_EQ(registered_count(), 0u);
  EXPECT_FALSE(second->is_connected());
}

TEST_F(MeshConnect, ThisDeviceIsRefusedFirst) {
  const json node = node_json(node_of("  " + stage.state().device_id + " ", {"127.0.0.1:1"}));
  EXPECT_EQ(error_of(connect(node, kPin)), "self_connection_forbidden: 不能远程连接本机自身（已自动拦截自连死循环）");
  EXPECT_FALSE(relay.inputs);
}

TEST_F(MeshConnect, TheRelayAndUserIdSmartConnectIsHanded) {
  use_private_cloud();
  const std::string saved_key = "saved-relay-key-1";
  const wevi_proto::cloud::SelfHostedRelayNode saved{"sh-saved", "Saved", "ws://127.0.0.1:9",
                                                     wevi_proto::cloud::SecretText(saved_key), std::nullopt};
  ASSERT_TRUE(wevi_zivara::cloud::save_self_hosted_relays(stage.data_dir(), {saved}));
  wevi_proto::cloud::DeviceMeshLease lease;
  lease.user_id = "lease-user";
  const struct Case {
    const char* what;
    json relay_id;
    bool signed_in, with_lease;
    std::string relay;
    std::optional<std::string> scope;
  } cases[] = {
      {"no relay named: the private cloud", nullptr, false, false, "private-cloud",
       wevi_proto::cloud::private_node_scope_id(node_key)},
      {"an unknown relay: the private cloud", "sh-none", false, false, "private-cloud",
       wevi_proto::cloud::private_node_scope_id(node_key)},
      {"a saved relay", "sh-saved", false, false, "sh-saved", wevi_proto::cloud::private_node_scope_id(saved_key)},
      {"a cloud, no lease: no scope", "sh-saved", true, false, "sh-saved", std::nullopt},
      {"the lease's user id first", "sh-saved", true, true, "sh-saved", "lease-user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)stage.state().account.with([&](AccountSessionView& a) {
      a = AccountSessionView{};
      if (c.signed_in) {
        a.signed_in = true;
        a.cloud_url = cloud.base_url();
        a.access_token = account_token;
      }
      if (c.with_lease) a.lease = lease;
    });
    relay.inputs.reset();
    const json node = node_json(node_of("mesh-target-" + random_token(), {}));
    EXPECT_EQ(error_of(connect(node, std::string(" ") + kPin + " ", false, c.relay_id)), "scripted relay refused");
    std::lock_guard lock(relay.m);
    ASSERT_TRUE(relay.inputs);
    EXPECT_EQ(relay.relay_id, c.relay);
    EXPECT_EQ(relay.inputs->scope_id, c.scope);
    EXPECT_EQ(relay.inputs->security_pin, kPin);
    EXPECT_EQ(relay.inputs->controller_device_id, stage.state().device_id);
    EXPECT_EQ(relay.inputs->controller_os, "linux");
    EXPECT_EQ(relay.inputs->cloud != nullptr, c.signed_in);
    EXPECT_EQ(relay.inputs->access_token, c.signed_in ? std::optional(account_token) : std::nullopt);
  }
  EXPECT_EQ(registered_count(), 0u);
}

}  // namespace
