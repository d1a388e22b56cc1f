// What the relay, mesh, peer-code, upgrade and private-cloud command tests
// share: the connect stage (our state, the real dispatcher, our hosts as
// children) with the test cloud beside it as the account's cloud, its
// official relay and a private node, and the steps that set up an account,
// a private cloud and hosts that wait on the test cloud.
#pragma once

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/commands/connect/private_cloud.hpp"
#include "app/commands_connect/connect_test.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/json/record.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/cloud_relay/relay_host_support.hpp"

namespace wevi_test::relay_commands {

using namespace ::wevi_test;
using namespace wevi_test::connect_commands;
using namespace std::chrono_literals;
using wevi_zivara_app_lib::AccountSessionView;
namespace commands = wevi_zivara_app_lib::commands;

// The lines of a host's security audit ("security_audit.jsonl" in its data
// directory) whose event is `event`.
inline std::size_t audit_events(const ChildHost& host, const std::string& event) {
  std::ifstream in(host.data_dir() / "security_audit.jsonl");
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == event) ++n;
  }
  return n;
}

// A stage with the test cloud beside it.
class CloudStageTest : public StageTest {
 protected:
  void SetUp() override {
    StageTest::SetUp();
    ASSERT_TRUE(cloud.started());
  }
  void TearDown() override {
    wevi_zivara::cloud::set_active_cloud_lease(std::nullopt);
    (void)stage.state().cloud_mesh.with([](auto& slot) { slot.reset(); });
  }

  // Signed in to the test cloud with a fresh token (and no lease).
  void sign_in() {
    (void)stage.state().account.with([&](AccountSessionView& a) {
      a.signed_in = true;
      a.cloud_url = cloud.base_url();
      a.access_token = account_token;
    });
  }
  // The test cloud as this device's private cloud: its file, and the held value when `held`.
  void use_private_cloud(bool held = true) {
    const wevi_zivara::cloud::StandbySelfHostedConfig config{private_node_url(), "000000000", node_key};
    ASSERT_TRUE(wevi_zivara::cloud::save_standby_self_hosted(stage.data_dir(), config));
    if (held) (void)stage.state().standby_config.with([&](auto& slot) { slot = config; });
  }
  std::string private_node_url() const { return "ws://127.0.0.1:" + std::to_string(cloud.port()); }
  // Makes `host` wait in the private node's room `room`, as its standby link would.
  bool wait_in_room(RelayHostStage& host, const std::string& room) {
    return host.wait_in_room(private_node_url(), room, "ht-" + random_token());
  }
  // Serves the private node's directory for `node_key` with these peers.
  bool serve_peers(nlohmann::json peers) {
    return cloud.script({{"cmd", "self_hosted"}, {"access_key", node_key}, {"peers", std::move(peers)}});
  }

  // Our host with its mesh agent registered on the test cloud (by default one
  // that asks for the PIN each time); null (the test fails) when it did not
  // start.
  RelayHostStage* host_on_cloud(json settings = hs::asks_each_time()) {
    relay_hosts_.push_back(std::make_unique<RelayHostStage>(cloud, std::move(settings)));
    RelayHostStage* h = relay_hosts_.back().get();
    if (!h->start(relay_hosts_.size())) {
      ADD_FAILURE() << h->describe();
      return nullptr;
    }
    return h;
  }

  std::string account_token = random_token();
  std::string node_key = "node-key-" + random_token();
  CloudFixture cloud;

 private:
  std::vector<std::unique_ptr<RelayHostStage>> relay_hosts_;
};

}  // namespace wevi_test::relay_commands
