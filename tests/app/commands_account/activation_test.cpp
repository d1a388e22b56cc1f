// Session activation and what it leaves by trust mode, the hosting it starts
// or leaves paused, the mesh agent it replaces, and the profile the mesh
// agent hears taken into the account.
#include "account_test.hpp"

#include "app/commands/account/activation.hpp"
#include "zivara/cloud/agent/mesh_handle.hpp"

namespace {

using namespace wevi_test::account_commands;
using commands::Activation;

class ActivationTest : public AccountTest {
 protected:
  AccountSessionView activate(Activation how, const std::string& user = "user-1") {
    return commands::activate_logged_in_session(stage.state(), login_record(user), how, env);
  }
  Activation cloud_activation(bool temporary = false, std::uint32_t idle = 30) {
    Activation how;
    how.cloud_base = cloud.base_url();
    how.temporary = temporary;
    how.idle_timeout_mins = idle;
    return how;
  }
  std::shared_ptr<wevi_zivara::rt::WatchSender<bool>> agent_stop() {
    return stage.state()
        .cloud_mesh.with([](const auto& slot) { return slot ? slot->stop_signal : nullptr; })
        .value_or(nullptr);
  }
};

TEST_F(ActivationTest, IdleMinutesAreLimited) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {{0, 5}, {4, 5}, {6, 6}, {720, 720}, {1000, 720}};
  for (const auto& [given, stored] : cases) {
    Activation how;  // without a cloud: nothing but the account changes
    how.idle_timeout_mins = given;
    EXPECT_EQ(activate(how).temp_idle_timeout_mins, stored) << given;
    EXPECT_EQ(account().temp_idle_timeout_mins, stored) << given;
  }
}

TEST_F(ActivationTest, TrustedKeepsTheSessionTemporaryOnlyInMemory) {
  const AccountSessionView trusted = activate(cloud_activation());
  EXPECT_EQ(trusted.refresh_token, "rt-1");
  EXPECT_EQ(trusted.access_token, "at-1");
  EXPECT_FALSE(trusted.avatar) << "an empty avatar gives none";
  ASSERT_TRUE(data_file("cloud_session.json"));
  const auto on_disk = wevi_zivara_app_lib::load_account_file(stage.data_dir());
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->signed_in);
  EXPECT_FALSE(on_disk->access_token);
  EXPECT_EQ(data_file("account.json")->find("rt-1"), std::string::npos);

  const AccountSessionView temporary = activate(cloud_activation(true, 45), "user-2");
  EXPECT_TRUE(temporary.signed_in);
  EXPECT_EQ(temporary.trust_mode, "temporary");
  EXPECT_EQ(temporary.temp_idle_timeout_mins, 45u);
  EXPECT_FALSE(temporary.refresh_token) << "a temporary session holds no refresh token";
  EXPECT_FALSE(data_file("cloud_session.json")) << "nothing of the session on disk";
  const auto signed_out = wevi_zivara_app_lib::load_account_file(stage.data_dir());
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(*signed_out, AccountSessionView{});
  const auto lease = wevi_zivara::cloud::active_cloud_lease();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->user_id, "user-2") << "the lease is active all the same";
  EXPECT_EQ(account(), temporary);
  EXPECT_EQ(stage.state().agent_host->bound_account_user_id(), "user-2");
}

TEST_F(ActivationTest, WithoutACloudOnlyTheAccountChanges) {
  auto login = login_record("lease-user");
  login.user_id = "reply-user";
  const AccountSessionView view = commands::activate_logged_in_session(stage.state(), login, Activation{}, env);
  EXPECT_EQ(stage.state().agent_host->bound_account_user_id(), "reply-user") << "the reply's own user id";
  EXPECT_FALSE(view.cloud_url);
  EXPECT_FALSE(view.cloud_online);
  EXPECT_FALSE(has_agent());
  EXPECT_FALSE(data_file("cloud_session.json"));
  EXPECT_EQ(stage.state().agent_host->wrp_port.load(), 0) << "hosting untouched";
}

TEST_F(ActivationTest, PausedHostingRegistersNothingARunningListenerItsPort) {
  auto& host = *stage.state().agent_host;
  ASSERT_TRUE(host.shield_paused.load()) << "paused from the start";
  activate(cloud_activation());
  EXPECT_EQ(host.wrp_port.load(), 0) << "no listener while paused";
  json reg = registration_on(1);
  ASSERT_TRUE(reg.is_object());
  EXPECT_EQ(reg.at("registration").at("wrp_port"), 0);
  EXPECT_EQ(reg.at("registration").at("lan_addrs"), json::array());
  EXPECT_EQ(reg.at("registration").at("targets"), json::array());

  // A listener already running: its port, no second one; the first agent told to stop first.
  const auto first = agent_stop();
  ASSERT_TRUE(first);
  auto first_seen = first->subscribe();
  const std::uint16_t port = host.start_lan_listener(0);
  ASSERT_NE(port, 0);
  activate(cloud_activation(), "user-3");
  EXPECT_TRUE(first_seen.borrow()) << "the old agent was stopped";
  EXPECT_NE(agent_stop(), first);
  EXPECT_TRUE(cloud.wait_signal_closed(1));
  reg = registration_on(2);
  ASSERT_TRUE(reg.is_object());
  EXPECT_EQ(reg.at("registration").at("wrp_port"), port);
  EXPECT_EQ(host.wrp_port.load(), port);
  EXPECT_FALSE(reg.at("registration").at("targets").empty());
  EXPECT_EQ(host.bound_account_user_id(), "user-3") << "re-bound without a sign-out";
}

TEST_F(ActivationTest, ProfileFromTheMeshAgent) {
  using wevi_zivara::cloud::AccountProfile;
  wevi_zivara::cloud::MeshCells cells;
  auto [stop, stop_rx] = wevi_zivara::rt::make_watch(false);
  auto [again, again_rx] = wevi_zivara::rt::make_watch<std::uint64_t>(0);
  (void)stage.state().cloud_mesh.with([&](auto& slot) { slot.emplace(cells, std::move(stop), std::move(again)); });
  EXPECT_FALSE(commands::sync_account_from_cloud_handle(stage.state())) << "no profile yet";
  cells.store_profile({"Someone", "a.png"});
  EXPECT_FALSE(commands::sync_account_from_cloud_handle(stage.state())) << "signed out";

  AccountSessionView a;
  a.signed_in = true;
  a.display_name = "Old";
  a.avatar = "old.png";
  (void)stage.state().account.with([&](AccountSessionView& v) { v = a; });
  struct Case {
    AccountProfile profile;
    std::optional<std::string> name, avatar;
    bool changed;
  };
  const std::vector<Case> cases = {
      {{"  New Name  ", "old.png"}, "New Name", "old.png", true},
      {{"New Name", " old.png "}, "New Name", "old.png", false},
      {{"", "b.png"}, "New Name", "b.png", true},
      {{"   ", ""}, "New Name", std::nullopt, true},
      {{"New Name", ""}, "New Name", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(stage.data_dir() / "account.json");
    cells.store_profile(c.profile);
    const auto view = commands::sync_account_from_cloud_handle(stage.state());
    EXPECT_EQ(view.has_value(), c.changed) << c.profile.display_name;
    EXPECT_EQ(account().display_name, c.name);
    EXPECT_EQ(account().avatar, c.avatar);
    EXPECT_EQ(data_file("account.json").has_value(), c.changed) << "written only on a change";
  }
  cells.store_profile({"Cloud Name", ""});
  EXPECT_EQ(ok(stage.call("get_account_session", json::object())).at("display_name"), "Cloud Name")
      << "the account view takes the profile in first";
  EXPECT_NE(data_file("account.json").value_or("").find("Cloud Name"), std::string::npos);
}

}  // namespace
