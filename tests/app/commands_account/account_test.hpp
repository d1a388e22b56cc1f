// What the account command tests share: the application state of this
// device in a data directory and home of its own with the real dispatcher
// (the connection commands and the account commands installed, as the
// start-up does), the test cloud on loopback, the mesh agent kept to
// loopback, and the answer checks.
#pragma once

#include <atomic>

#include "app/commands/account/account_commands.hpp"
#include "app/commands/account/app_sso.hpp"
#include "app/commands/account/sign_out.hpp"
#include "app/desktop_host/desktop.hpp"
#include "proto/json/record.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/connect_fixture.hpp"
#include "support/xvfb.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/session_file.hpp"

namespace wevi_test::account_commands {

using nlohmann::json;
using Kind = wevi_zivara_app_lib::ipc::Answer::Kind;
using wevi_zivara_app_lib::AccountSessionView;
namespace commands = wevi_zivara_app_lib::commands;
using wevi_test::ConnectStage;
using wevi_test::read_file;
using wevi_test::write_file;

// The mesh agent asks no STUN server and no router: loopback only.
inline wevi_zivara::cloud::MeshAgentEnv loopback_mesh() {
  wevi_zivara::cloud::MeshAgentEnv env;
  env.addrs.stun = [](std::chrono::milliseconds) -> asio::awaitable<std::optional<asio::ip::address>> {
    co_return std::nullopt;
  };
  env.addrs.mux_wan = [](std::chrono::milliseconds) -> asio::awaitable<std::vector<std::string>> {
    co_return std::vector<std::string>{};
  };
  return env;
}

class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.started());
    ASSERT_TRUE(stage.open([this](wevi_zivara_app_lib::AppStateOptions& o) { tune(o); }));
    env.mesh = loopback_mesh();
    env.emit = stage.event_recorder();
    env.focus_main_window = [this] { focused.fetch_add(1); };
    env.host_listen_port = 0;
    ASSERT_TRUE(commands::install_account_commands(stage.dispatcher(), env));
  }
  void TearDown() override {
    commands::cancel_app_sso_flow();
    if (stage.shared_state()) (void)commands::force_sign_out_state(stage.state(), "test_over");
    wevi_zivara::cloud::set_active_cloud_lease(std::nullopt);
  }

  // The state's options before it is made.
  virtual void tune(wevi_zivara_app_lib::AppStateOptions&) {}

  static json ok(const ConnectStage::Answer& a) {
    EXPECT_EQ(a.kind, Kind::Json) << a.text;
    return a.kind == Kind::Json ? json::parse(a.text) : json();
  }
  static std::string error_of(const ConnectStage::Answer& a) {
    EXPECT_EQ(a.kind, Kind::Error) << a.text;
    return a.text;
  }

  // A login reply of the test cloud for this device, its lease signed by the cloud's key.
  json login_reply(const std::string& user = "user-1", const std::string& access = "at-1",
                   const std::string& refresh = "rt-1") {
    json lease = cloud.sign_lease(stage.state().host_pubkey_hex, user);
    return {{"user_id", user},        {"email", "user@example.test"}, {"display_name", "Fixture User"}, {"avatar", ""},
            {"access_token", access}, {"refresh_token", refresh},     {"lease", std::move(lease)}};
  }
  wevi_proto::cloud::CloudLoginResponse login_record(const std::string& user = "user-1") {
    auto r = wevi_proto::json::read_text<wevi_proto::cloud::CloudLoginResponse>(login_reply(user).dump());
    EXPECT_TRUE(r.has_value());
    return r ? *r : wevi_proto::cloud::CloudLoginResponse{};
  }
  AccountSessionView account() {
    return stage.state().account.read([](const AccountSessionView& a) { return a; }).value_or(AccountSessionView{});
  }
  std::optional<std::string> data_file(std::string_view name) { return read_file(stage.data_dir() / name); }
  bool has_agent() {
    return stage.state().cloud_mesh.with([](const auto& slot) { return slot.has_value(); }).value_or(false);
  }
  // The registration the agent sent on signaling connection `n` (counted from 1).
  json registration_on(std::size_t n) {
    const auto conn = cloud.wait_signal_open(n);
    if (!conn) return json();
    if (!cloud.wait_signal_messages(conn->conn, "register_device", 1)) return json();
    return cloud.signal_messages(conn->conn, "register_device").at(0)["payload"];
  }

  // A test's own X server and the host's desktop on it (none: the process's
  // desktop); before the stage, so that they outlive its state.
  std::unique_ptr<wevi_test::Xvfb> x_;
  std::unique_ptr<wevi_zivara_app_lib::desktop_host::platform::LinuxDesktop> desktop_;
  CloudFixture cloud;
  ConnectStage stage;
  commands::AccountEnv env;
  std::atomic<int> focused{0};
};

}  // namespace wevi_test::account_commands
