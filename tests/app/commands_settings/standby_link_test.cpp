// The standby link to the private cloud, end to end: the test cloud as the
// private cloud (its rooms checked by key, a controller refused when no host
// waits), this device hosting through the real commands, and our
// controller's room connect reaching it by its peer code. Pausing hosting,
// clearing the private cloud and signing out each take it out of its room;
// resuming or configuring again brings it back, and leaves a leg that waits
// there where it is.
#include <algorithm>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "proto/cloud/private_node.hpp"
#include "settings_test.hpp"
#include "support/mcp_port.hpp"
#include "support/peers.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/cloud/relay/self_hosted_room.hpp"

namespace {

using namespace wevi_test::settings_commands;
using wevi_proto::cloud::derive_peer_code;
using namespace std::chrono_literals;

constexpr const char* kStandbyHostPin = "Str0ng#Pin";

class StandbyLink : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    if (HasFatalFailure()) return;
    code = derive_peer_code(stage.state().device_id);
    room = "/v1/relay/" + code;
    ASSERT_TRUE(
        cloud.script({{"cmd", "self_hosted"}, {"access_key", node_key}, {"peers", json::array()}, {"rooms", true}}));
    (void)status("set_agent_security_pin", {{"pin", kStandbyHostPin}});
  }
  void TearDown() override {
    for (auto& c : controllers)
      if (c) c->disconnect();
    SettingsTest::TearDown();
  }

  std::string node_url() const { return "ws://127.0.0.1:" + std::to_string(cloud.port()); }
  json configure() { return status("set_private_cloud_config", {{"nodeAddr", node_url()}, {"accessKey", node_key}}); }

  // How often the node logged `event` in this device's room so far.
  std::size_t room_events(const std::string& event) {
    EXPECT_TRUE(cloud.script({{"cmd", "sync"}}));
    return cloud.wait_relay_event(event, room, 0, 0ms).size();
  }
  // Until the node logged `event` in the room `count` times in all.
  bool wait_room_event(const std::string& event, std::size_t count) {
    return cloud.wait_relay_event(event, room, count, 30s).size() >= count;
  }

  // Until every leg this device had in its room has gone, one more than
  // `left` of them by leaving while it waited (the others met a controller).
  void expect_out_of_room(std::size_t left) {
    ASSERT_TRUE(wevi_test::wait_until([&] {
      return room_events("relay_left") > left &&
             room_events("relay_left") + room_events("relay_paired") >= room_events("relay_waiting");
    })) << "waiting "
        << room_events("relay_waiting") << " paired " << room_events("relay_paired") << " left "
        << room_events("relay_left") << " closed " << room_events("relay_closed");
  }

  // Our controller through the private cloud's room of `peer_code`, with the host's PIN.
  wevi_zivara::client::ClientResult connect(const std::string& peer_code) {
    wevi_zivara::cloud::SelfHostedRoomRequest r;
    r.security_pin = kStandbyHostPin;
    r.relay_address = node_url();
    r.room_id = peer_code;
    r.controller_device_name = "Standby Controller";
    r.controller_platform = "linux";
    r.access_key = node_key;
    auto done = asio::co_spawn(stage.runtime().executor(), wevi_zivara::cloud::connect_self_hosted_room(std::move(r)),
                               asio::use_future);
    if (done.wait_for(ConnectStage::kAnswerLimit) != std::future_status::ready)
      return wevi_zivara::client::ClientResult(std::unexpect, "the connect did not end");
    auto result = done.get();
    if (result) controllers.push_back(*result);
    return result;
  }
  // The controller reached this device through the relay.
  void expect_reached(const wevi_zivara::client::ClientResult& r) {
    ASSERT_TRUE(r) << r.error() << "\n";
    EXPECT_EQ((*r)->identity.host_id, stage.state().device_id);
    EXPECT_TRUE((*r)->identity.via_relay);
  }
  void expect_refused(const wevi_zivara::client::ClientResult& r) {
    ASSERT_FALSE(r) << "reached a host that left its room";
    // The node's answer: nobody waits in that room.
    EXPECT_NE(r.error().find("WebSocket upgrade rejected: HTTP/1.1 404"), std::string::npos) << r.error();
  }

  std::string node_key = "node-key-" + std::to_string(std::random_device{}());
  std::string code;
  std::string room;
  std::vector<std::shared_ptr<wevi_zivara::client::WrpZivaraClient>> controllers;
};

TEST_F(StandbyLink, AHostingDeviceIsReachedByItsPeerCodeThroughThePrivateCloud) {
  const json view = configure();
  EXPECT_EQ(view.at("peer_code"), code);
  expect_refused(connect(code));  // not hosting: not in the room

  (void)status("resume_agent_hosting");
  ASSERT_TRUE(wait_room_event("relay_waiting", 1));
  const auto first = connect(code);
  expect_reached(first);
  // The room is free again while that session runs: a second controller comes in too.
  ASSERT_TRUE(wait_room_event("relay_waiting", 2));
  const auto second = connect(code);
  expect_reached(second);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE((*first)->is_connected());
  EXPECT_TRUE((*second)->is_connected());

  // Only this device's own room, and only with the node's key.
  const std::string other = code == "123456789" ? "987654321" : "123456789";
  expect_refused(connect(other));
}

TEST_F(StandbyLink, PausingClearingAndSigningOutTakeTheHostOutOfItsRoom) {
  sign_in();
  struct Case {
    const char* name;
    std::function<void()> leave;
  };
  const std::vector<Case> cases = {
      {"hosting paused", [&] { (void)status("stop_all_agent_sessions"); }},
      {"private cloud cleared", [&] { (void)status("clear_private_cloud_config"); }},
      {"signed out", [&] { (void)status("sign_out_account"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t waiting = room_events("relay_waiting");
    const std::size_t left = room_events("relay_left");
    (void)configure();
    (void)status("resume_agent_hosting");
    ASSERT_TRUE(wait_room_event("relay_waiting", waiting + 1));
    expect_reached(connect(code));
    ASSERT_TRUE(wait_room_event("relay_waiting", waiting + 2));  // the next leg

    c.leave();
    // Every leg it had there has gone; the next controller finds nobody.
    expect_out_of_room(left);
    if (HasFatalFailure()) return;
    expect_refused(connect(code));
  }
}

// Hosting resumed and the same private cloud set again while this device
// waits in its room: the waiting leg stays, so that a controller arriving
// meanwhile meets a leg that serves it, never one on its way out.
TEST_F(StandbyLink, ResumingHostingOrSettingTheSameCloudAgainKeepsTheWaitingLeg) {
  (void)configure();
  (void)status("resume_agent_hosting");
  ASSERT_TRUE(wait_room_event("relay_waiting", 1));
  (void)status("resume_agent_hosting");
  (void)configure();
  expect_reached(connect(code));

  const auto events = [&] {
    EXPECT_TRUE(cloud.script({{"cmd", "sync"}}));
    std::vector<std::string> names;
    for (const auto& e : cloud.relay_events(room)) names.push_back(e.value("event", ""));
    return names;
  };
  // Until the next leg waits behind the session.
  (void)wevi_test::wait_until([&] {
    const auto names = events();
    const auto paired = std::ranges::find(names, "relay_paired");
    return std::find(paired, names.end(), "relay_waiting") != names.end();
  });
  EXPECT_EQ(events(), (std::vector<std::string>{"relay_waiting", "relay_paired", "relay_waiting"}))
      << "one leg waited, met the controller, and the next one took its place";
}

// The command line as the controller, in a process and data directory of its
// own that knows only the private cloud: `zivara connect` with the nine digits
// goes to that room; the host's local user approves it here.
TEST_F(StandbyLink, TheCommandLineReachesItByItsPeerCode) {
  (void)configure();
  (void)status("resume_agent_hosting");
  ASSERT_TRUE(wait_room_event("relay_waiting", 1));
  const auto cli_data = stage.root() / "cli-data";
  const auto cli_home = stage.root() / "cli-home";
  std::filesystem::create_directories(cli_home);
  ASSERT_TRUE(wevi_zivara::cloud::save_standby_self_hosted(
      cli_data, {node_url(), derive_peer_code("wcremote-000000000000"), node_key}));
  // A gateway port of its own, where nothing listens: on the default one another test's
  // graphical program may serve, and the command line would hand its connect to that.
  (void)wevi_test::write_mcp_port(cli_data);
  wevi_test::Peer cli({"/usr/bin/env", "WEVI_ZIVARA_DATA_DIR=" + cli_data.string(), "HOME=" + cli_home.string(),
                       WEVI_REMOTE_PATH, "zivara", "connect", code});
  ASSERT_TRUE(cli.started()) << cli.describe();

  std::string request;
  ASSERT_TRUE(wevi_test::wait_until(
      [&] {
        const json pending = status("get_agent_host_status").value("pending_approval", json());
        if (pending.is_object()) request = pending.value("request_id", "");
        return !request.empty() || !cli.running();
      },
      ConnectStage::kAnswerLimit))
      << cli.describe();
  ASSERT_FALSE(request.empty()) << cli.describe();
  (void)status("resolve_incoming_control_approval", {{"requestId", request}, {"approved", true}});
  EXPECT_EQ(cli.wait_exit(ConnectStage::kAnswerLimit), std::optional(0)) << cli.describe();
  EXPECT_NE(cli.log().find("(" + stage.state().device_id + ") [transport="), std::string::npos) << cli.describe();

  // Paused: the same command finds nobody in the room, once the leg that
  // waited behind the session has left it.
  ASSERT_TRUE(wait_room_event("relay_waiting", 2));
  (void)status("stop_all_agent_sessions");
  expect_out_of_room(0);
  if (HasFatalFailure()) return;
  wevi_test::Peer again({"/usr/bin/env", "WEVI_ZIVARA_DATA_DIR=" + cli_data.string(), "HOME=" + cli_home.string(),
                         WEVI_REMOTE_PATH, "zivara", "connect", code});
  const auto status_again = again.wait_exit(ConnectStage::kAnswerLimit);
  ASSERT_TRUE(status_again) << again.describe();
  EXPECT_NE(*status_again, 0) << again.describe();
  EXPECT_NE(again.log().find("404"), std::string::npos) << again.describe();
  std::cout << "[ cli ] " << cli.log() << "[ cli, host paused ] " << again.log();
}

TEST_F(StandbyLink, TheHostWaitsAgainWhenTheNodeDropsItsLeg) {
  (void)configure();
  (void)status("resume_agent_hosting");
  ASSERT_TRUE(wait_room_event("relay_waiting", 1));
  ASSERT_TRUE(cloud.script({{"cmd", "relay_close_waiting"}}));
  ASSERT_TRUE(wait_room_event("relay_waiting", 2));
  expect_reached(connect(code));
}

}  // namespace
