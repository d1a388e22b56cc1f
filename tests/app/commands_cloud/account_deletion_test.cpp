// Account deletion end to end: this device signed in to the test cloud (its
// session file, mesh agent and hosting), our host connected and the mesh
// cache written; a refusal changes nothing, an accepted deletion signs this
// device out and takes everything the account started with it.
#include "app/commands/account/activation.hpp"
#include "app/commands/account/sign_out.hpp"
#include "cloud_test.hpp"
#include "proto/json/record.hpp"

namespace {

using namespace wevi_test::cloud_commands;

constexpr const char* kDelete = "/v1/auth/delete-account";
constexpr const char* kAccessToken = "at-delete-1";

class AccountDeletion : public CloudCommandTest {
 protected:
  void TearDown() override {
    (void)commands::force_sign_out_state(stage.state(), "test_over");
    CloudCommandTest::TearDown();
  }

  // Signed in as a sign-in leaves it: the session file, the lease and the
  // mesh agent on the test cloud.
  void activate() {
    json lease = cloud.sign_lease(stage.state().host_pubkey_hex, "user-1");
    const json reply = {{"user_id", "user-1"},
                        {"email", "user@example.test"},
                        {"display_name", "Fixture User"},
                        {"avatar", ""},
                        {"access_token", kAccessToken},
                        {"refresh_token", "rt-1"},
                        {"lease", std::move(lease)}};
    auto login = wevi_proto::json::read_text<wevi_proto::cloud::CloudLoginResponse>(reply.dump());
    ASSERT_TRUE(login.has_value());
    commands::AccountEnv env;
    env.mesh.addrs.stun = [](std::chrono::milliseconds) -> asio::awaitable<std::optional<asio::ip::address>> {
      co_return std::nullopt;  // no STUN server: loopback only
    };
    env.mesh.addrs.mux_wan = [](std::chrono::milliseconds) -> asio::awaitable<std::vector<std::string>> {
      co_return std::vector<std::string>{};
    };
    env.host_listen_port = 0;
    commands::Activation how;
    how.cloud_base = cloud.base_url();
    (void)commands::activate_logged_in_session(stage.state(), std::move(*login), how, env);
  }
  AccountSessionView account() {
    return stage.state().account.read([](const AccountSessionView& a) { return a; }).value_or(AccountSessionView{});
  }
  bool data_file(std::string_view name) { return std::filesystem::exists(stage.data_dir() / name); }
  bool has_agent() {
    return stage.state().cloud_mesh.with([](const auto& slot) { return slot.has_value(); }).value_or(false);
  }
  ConnectStage::Answer delete_account(const std::string& password) {
    return stage.call("delete_cloud_account", {{"password", password}});
  }
};

TEST_F(AccountDeletion, WithoutASessionNothingIsSent) {
  struct Case {
    const char* what;
    std::optional<std::string> cloud_url, token;
  };
  const Case cases[] = {
      {"signed out", std::nullopt, std::nullopt},
      {"a cloud but no token", "<cloud>", std::nullopt},
      {"a token but no cloud", std::nullopt, kAccessToken},
  };
  for (const auto& c : cases) {
    AccountSessionView a;
    a.signed_in = true;
    a.cloud_url = c.cloud_url ? std::optional(cloud.base_url()) : std::nullopt;
    a.access_token = c.token;
    set_account(a);
    EXPECT_EQ(error_of(delete_account("pw")), "not signed in to Wevi Cloud") << c.what;
  }
  poison_account();
  EXPECT_EQ(error_of(delete_account("pw")), "not signed in to Wevi Cloud");
  EXPECT_TRUE(requests(kDelete).empty());
}

TEST_F(AccountDeletion, RefusedChangesNothingAcceptedSignsThisDeviceOut) {
  auto* host = stage.start_host();
  ASSERT_TRUE(host) << stage.failures();
  ok(stage.call("connect_zivara_host", {{"addr", host->address()}, {"securityPin", kPin}, {"remember", false}}));
  auto client = registered(host->host_id);
  ASSERT_TRUE(client);
  activate();
  // Hosting on, on a free port.
  ASSERT_NE(stage.state().agent_host->start_lan_listener(0), 0);
  ASSERT_TRUE(has_agent());
  ASSERT_TRUE(cloud.wait_signal_open(1));
  ASSERT_TRUE(data_file("cloud_session.json"));
  ASSERT_EQ(ok(stage.call("list_cloud_mesh_nodes", json::object())), json::array());
  ASSERT_TRUE(data_file("mesh_peers_cache.json"));
  const AccountSessionView signed_in = account();
  ASSERT_TRUE(signed_in.signed_in);
  ASSERT_FALSE(stage.state().agent_host->shield_paused.load()) << "hosting is on";

  once(kDelete, {{"status", 403}, {"json", {{"error", "wrong password"}}}}, "POST");
  EXPECT_EQ(error_of(delete_account("not-it")), "wrong password");
  EXPECT_EQ(account(), signed_in);
  EXPECT_TRUE(client->is_connected());
  EXPECT_EQ(registered_count(), 1u);
  EXPECT_TRUE(has_agent());
  EXPECT_FALSE(stage.state().agent_host->shield_paused.load());
  EXPECT_TRUE(data_file("cloud_session.json"));
  EXPECT_TRUE(data_file("mesh_peers_cache.json"));

  // An empty password is sent as it is; the cloud accepts.
  const json view = ok(delete_account(""));
  EXPECT_EQ(view, json::parse(wevi_zivara_app_lib::account_json_text(AccountSessionView{})));
  const json sent = last_request(kDelete);
  EXPECT_EQ(body_of(sent), json({{"password", ""}}));
  EXPECT_EQ(authorization_of(sent), std::string("Bearer ") + kAccessToken);
  EXPECT_EQ(requests(kDelete).size(), 2u);

  EXPECT_EQ(account(), AccountSessionView{});
  EXPECT_FALSE(client->is_connected());
  EXPECT_TRUE(wevi_test::wait_until([&] { return host->disconnected_lines() == 1; })) << "the host saw us go";
  EXPECT_EQ(registered_count(), 0u);
  EXPECT_FALSE(has_agent());
  EXPECT_TRUE(cloud.wait_signal_closed(1)) << "the mesh agent left the cloud";
  EXPECT_FALSE(data_file("cloud_session.json"));
  EXPECT_FALSE(data_file("mesh_peers_cache.json"));
  EXPECT_EQ(wevi_zivara_app_lib::load_account_file(stage.data_dir()), AccountSessionView{});
  EXPECT_TRUE(stage.state().agent_host->shield_paused.load()) << "hosting stopped";
  EXPECT_EQ(stage.state().agent_host->wrp_port.load(), 0);
  EXPECT_EQ(stage.state().agent_host->status_view().last_disconnect_reason, "account_deleted");

  EXPECT_EQ(error_of(delete_account("pw")), "not signed in to Wevi Cloud") << "nothing left to delete";
  EXPECT_EQ(requests(kDelete).size(), 2u);
}

}  // namespace
