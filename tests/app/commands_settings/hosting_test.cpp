// Hosting switched on and off: the permission and guard checks, the listener
// (reached by a TCP connect), remembered hosting, the emergency stop and the
// disconnect, on a machine without a display (terminals allowed).
#include "settings_test.hpp"

#include "app/commands/settings/hosting_commands.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"

namespace {

using namespace wevi_test::settings_commands;

constexpr const char* kStrongPin = "Str0ng#Pin";

// The listener's port takes a connection (which is then ended, and its end
// awaited, so that the host is done with it before the test goes on).
bool tcp_connects(std::uint16_t port) { return wevi_test::loopback_tcp_connects(port, true); }

// The listener on `port` gone (it closes shortly after the stop).
bool listener_gone(std::uint16_t port) {
  return wevi_test::wait_until([&] { return !tcp_connects(port); });
}

class Hosting : public SettingsTest {
 protected:
  // No static PIN, no dynamic token: nothing guards a fresh (paused) host.
  void unguard() {
    (void)status("set_agent_security_options", {{"dynamicTokenEnabled", false}});
    (void)status("set_agent_security_pin", {{"pin", nullptr}});
  }
  json resume_ok() { return status("resume_agent_hosting"); }
};

TEST_F(Hosting, WithoutADisplayOnlyATerminalHostStarts) {
  (void)status("set_agent_terminal_and_mcp_options", {{"allowZivaraTerminal", false}});
  const std::string refused = error_of(stage.call("resume_agent_hosting", json::object()));
  EXPECT_EQ(refused,
            "开启本机被控前请先完成授权：屏幕采集权限（X11 libX11 或 Wayland grim）、"
            "键鼠控制权限（执行 sudo usermod -aG input $USER 重新登录授权 /dev/uinput，或安装 libxtst6 / ydotool）");
  EXPECT_EQ(status("get_agent_host_status").at("wrp_port"), 0) << "nothing started";

  (void)status("set_agent_terminal_and_mcp_options", {{"allowZivaraTerminal", true}});
  (void)status("set_agent_security_pin", {{"pin", kStrongPin}});
  const json view = resume_ok();
  EXPECT_TRUE(view.at("listening").get<bool>());
  const std::uint16_t port = view.at("wrp_port");
  ASSERT_NE(port, 0);
  EXPECT_TRUE(tcp_connects(port));
  EXPECT_EQ(resume_ok().at("wrp_port"), port) << "a second resume keeps the running listener";
}

TEST_F(Hosting, NothingGuardingTheHostRefusesToStart) {
  unguard();
  EXPECT_EQ(error_of(stage.call("resume_agent_hosting", json::object())), commands::kNoGuardText);
  EXPECT_EQ(status("get_agent_host_status").at("wrp_port"), 0);
  // A private cloud configuration guards it as well.
  const auto saved = wevi_zivara::cloud::save_standby_self_hosted(
      stage.data_dir(), {"ws://127.0.0.1:9", "room-1", std::string("relay-key-1")});
  ASSERT_TRUE(saved.has_value());
  EXPECT_TRUE(resume_ok().at("listening").get<bool>());
}

TEST_F(Hosting, TheAccountsLeaseBindsTheHostBeforeTheCheck) {
  unguard();
  // An account holding a lease (no cloud address: no mesh agent is started).
  wevi_proto::cloud::DeviceMeshLease lease;
  lease.user_id = "user-1";
  (void)stage.state().account.with([&](AccountSessionView& a) { a.lease = lease; });
  ASSERT_FALSE(stage.state().agent_host->bound_account_user_id());
  const json view = resume_ok();
  EXPECT_TRUE(view.at("listening").get<bool>());
  EXPECT_EQ(stage.state().agent_host->bound_account_user_id(), "user-1");
}

TEST_F(Hosting, StopEndsHostingAndRecordsTheReason) {
  (void)status("set_agent_security_pin", {{"pin", kStrongPin}});
  struct Case {
    json args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {json::object(), "manual_emergency_stop"},
      {{{"reason", "   "}}, "manual_emergency_stop"},
      {{{"reason", "  tray_pause  "}}, "tray_pause"},
  };
  for (const auto& c : cases) {
    const std::uint16_t port = resume_ok().at("wrp_port");
    EXPECT_TRUE(host_file().at("hosting_remembered").get<bool>());
    const json view = status("stop_all_agent_sessions", c.args);
    EXPECT_FALSE(view.at("listening").get<bool>());
    EXPECT_TRUE(view.at("shield_paused").get<bool>());
    EXPECT_EQ(view.at("wrp_port"), 0);
    EXPECT_FALSE(view.at("hosting_remembered").get<bool>());
    EXPECT_EQ(view.at("last_disconnect_reason"), c.reason) << c.args.dump();
    EXPECT_FALSE(host_file().at("hosting_remembered").get<bool>());
    EXPECT_TRUE(listener_gone(port));
  }
}

TEST_F(Hosting, RememberedHostingFollowsTheListener) {
  (void)status("set_agent_security_pin", {{"pin", kStrongPin}});
  (void)status("set_agent_host_preferences", {{"rememberHostingState", false}});
  EXPECT_FALSE(resume_ok().at("hosting_remembered").get<bool>()) << "not remembered while switched off";
  (void)status("stop_all_agent_sessions");
  json view = status("set_agent_host_preferences", {{"rememberHostingState", true}});
  EXPECT_FALSE(view.at("hosting_remembered").get<bool>()) << "stopped: left as it was";
  (void)resume_ok();
  (void)status("set_agent_host_preferences", {{"rememberHostingState", false}});
  EXPECT_FALSE(host_file().at("hosting_remembered").get<bool>());
  view = status("set_agent_host_preferences", {{"rememberHostingState", true}});
  EXPECT_TRUE(view.at("hosting_remembered").get<bool>()) << "listening: raised";
  EXPECT_TRUE(host_file().at("remember_hosting_state").get<bool>());
}

TEST_F(Hosting, DisconnectKeepsHostingAsItWas) {
  (void)status("set_agent_security_pin", {{"pin", kStrongPin}});
  json view = status("disconnect_active_agent_sessions");
  EXPECT_EQ(view.at("wrp_port"), 0) << "paused: no listener started";
  const std::uint16_t port = resume_ok().at("wrp_port");
  view = status("disconnect_active_agent_sessions", {{"reason", " kicked "}});
  EXPECT_EQ(view.at("wrp_port"), port) << "listening: left running";
  EXPECT_TRUE(tcp_connects(port));
}

TEST_F(Hosting, ClearingTheLastGuardOfAPausedHostStopsItsListener) {
  unguard();
  (void)status("set_agent_security_pin", {{"pin", kStrongPin}});
  const std::uint16_t port = resume_ok().at("wrp_port");
  json view = status("set_agent_security_pin", {{"pin", ""}});
  EXPECT_EQ(view.at("wrp_port"), port) << "hosting on: the listener stays";
  (void)status("set_agent_security_pin", {{"pin", kStrongPin}});
  // Paused with the listener still up, as a sign-in leaves it.
  stage.state().agent_host->shield_paused = true;
  view = status("set_agent_security_pin", {{"pin", "  "}});
  EXPECT_EQ(view.at("wrp_port"), 0);
  EXPECT_TRUE(listener_gone(port));
}

}  // namespace
