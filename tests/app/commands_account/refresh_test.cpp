// The session and policy refresh against the test cloud: what each keeps
// and writes by trust mode, the cloud's failures that change nothing, the
// remembered hosting brought back, and a reply that arrives after the
// account was signed out, which is dropped.
#include "account_test.hpp"

#include "app/commands/account/activation.hpp"

namespace {

using namespace wevi_test::account_commands;

// Tests start from a session activated in place, without a login request, so the requests they
// look at come from the refresh commands. What a refresh keeps is then compared in three places:
// the returned view, the account in memory and the files.
class Refresh : public AccountTest {
 protected:
  // The temporary flag decides the trust mode, and with it whether a refresh may write a session
  // file.
  void sign_in(bool temporary = false) {
    commands::Activation how;
    how.cloud_base = cloud.base_url();
    how.temporary = temporary;
    commands::activate_logged_in_session(stage.state(), login_record(), how, env);
  }
  // Loads from disk at each call, so it shows what was really written and not what the state holds
  // in memory.
  std::optional<wevi_zivara::cloud::PersistedCloudSession> session_file() {
    return wevi_zivara::cloud::load_cloud_session(stage.data_dir());
  }
};

TEST_F(Refresh, NeedsARefreshToken) {
  EXPECT_EQ(error_of(stage.call("refresh_cloud_session", json::object())), "no cloud refresh token available");
  AccountSessionView a;
  a.signed_in = true;
  a.cloud_url = cloud.base_url();
  // An empty token counts as none. The account is otherwise marked signed in with a cloud address,
  // so the token is what the refusal is about.
  a.refresh_token = "";
  (void)stage.state().account.with([&](AccountSessionView& v) { v = a; });
  EXPECT_EQ(error_of(stage.call("refresh_cloud_session", json::object())), "no cloud refresh token available");
  EXPECT_TRUE(cloud.requests_for("/v1/auth/refresh").empty());
  // The account still has its signed_in flag and cloud address but was given no access token, and
  // the policy refresh treats that as not signed in.
  EXPECT_EQ(error_of(stage.call("refresh_cloud_policy", json::object())), "not signed in to a Wevi Cloud server");
  EXPECT_TRUE(cloud.requests_for("/v1/mesh/policy").empty());
}

TEST_F(Refresh, TrustedSessionIsRewrittenAnEmptyRefreshTokenKept) {
  sign_in();
  // Brings a new access token but an empty refresh token. Storing the empty one would leave
  // nothing to trade at the next refresh, so "rt-1" must survive both in memory and in the file.
  json reply = login_reply("user-1", "at-2", "");
  reply["avatar"] = "";
  reply["email"] = "";
  ASSERT_TRUE(cloud.reply("/v1/auth/refresh", {{"method", "POST"}, {"json", reply}, {"times", 1}}));
  const json view = ok(stage.call("refresh_cloud_session", json::object()));
  const auto reqs = cloud.requests_for("/v1/auth/refresh");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("body"), R"({"refresh_token":"rt-1","device_id":")" + stage.state().device_id + R"("})");
  EXPECT_EQ(view.at("email"), "") << "present, also when empty";
  EXPECT_EQ(view.at("avatar"), nullptr);
  EXPECT_EQ(view.at("cloud_online"), false);
  EXPECT_EQ(account().access_token, "at-2");
  EXPECT_EQ(account().refresh_token, "rt-1") << "the old refresh token stays";
  const auto session = session_file();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->access_token.value, "at-2");
  EXPECT_EQ(session->refresh_token.value, "rt-1");
  // The lease is replaced along with the access token, so the file does not pair a new token with
  // an old lease.
  EXPECT_EQ(session->lease.lease_id, reply.at("lease").at("lease_id").get<std::string>());
}

TEST_F(Refresh, TemporarySessionWritesNoSessionFile) {
  sign_in(true);
  // A temporary account holds no refresh token: one given by hand is traded once.
  (void)stage.state().account.with([](AccountSessionView& a) { a.refresh_token = "rt-hand"; });
  // The reply offers "rt-3", which a temporary account must not keep; that is why the second
  // refresh at the end finds no token.
  ASSERT_TRUE(cloud.reply("/v1/auth/refresh", {{"method", "POST"}, {"json", login_reply("user-1", "at-3", "rt-3")}}));
  const json view = ok(stage.call("refresh_cloud_session", json::object()));
  EXPECT_EQ(view.at("trust_mode"), "temporary");
  EXPECT_FALSE(data_file("cloud_session.json"));
  // account.json must read back as an empty account: the temporary sign-in is not visible on disk
  // even after a refresh.
  EXPECT_EQ(wevi_zivara_app_lib::load_account_file(stage.data_dir()), AccountSessionView{});
  EXPECT_FALSE(account().refresh_token);
  EXPECT_EQ(error_of(stage.call("refresh_cloud_session", json::object())), "no cloud refresh token available");
}

TEST_F(Refresh, CloudRefusalChangesNothing) {
  sign_in();
  // Both the file's text and the whole account are kept for comparison, so a change to any field
  // is noticed, not only to the tokens.
  const auto before_session = data_file("cloud_session.json");
  const AccountSessionView before = account();
  ASSERT_TRUE(
      cloud.reply("/v1/auth/refresh",
                  {{"method", "POST"}, {"status", 401}, {"json", {{"error", "refresh expired"}}}, {"times", 1}}));
  EXPECT_EQ(error_of(stage.call("refresh_cloud_session", json::object())), "refresh expired");
  // A reply without an error status, whose JSON has none of the expected fields. It must be
  // rejected before anything is stored, just like the 401 above.
  ASSERT_TRUE(cloud.reply("/v1/auth/refresh", {{"method", "POST"}, {"body", "{}"}, {"times", 1}}));
  EXPECT_EQ(error_of(stage.call("refresh_cloud_session", json::object())).find("invalid cloud refresh response: "), 0u);
  EXPECT_EQ(account(), before);
  EXPECT_EQ(data_file("cloud_session.json"), before_session);
}

// Hosting starts only with a screen to capture and input to inject: the
// host's desktop is a private X server of the test.
class RefreshWithDesktop : public Refresh {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp: tune reads the display from x_ while the application's
    // options are being prepared.
    x_ = wevi_test::Xvfb::start();
    ASSERT_TRUE(x_) << "Xvfb";
    Refresh::SetUp();
  }
  // The options receive only a raw pointer to the desktop. The fixture keeps the ownership in
  // desktop_, which must live as long as the host uses it.
  void tune(wevi_zivara_app_lib::AppStateOptions& o) override {
    auto env = wevi_zivara_app_lib::desktop_host::platform::HostEnv::from_process();
    env.set("DISPLAY", x_->display());
    desktop_ = std::make_unique<wevi_zivara_app_lib::desktop_host::platform::LinuxDesktop>(env);
    o.host_options.env = env;
    o.host_options.desktop = desktop_.get();
  }
};

TEST_F(RefreshWithDesktop, RememberedHostingIsResumedOnlyWhenStopped) {
  auto& host = *stage.state().agent_host;
  sign_in();
  struct Case {
    bool remember, remembered, listening, resumed;
  };
  // Hosting comes back only when remembering is switched on and hosting was in fact remembered;
  // either one alone is not enough. All three cases start stopped; the listening case follows
  // after the loop.
  const std::vector<Case> cases = {
      {true, true, false, true},
      {false, true, false, false},
      {true, false, false, false},
  };
  for (const auto& c : cases) {
    // Stops what the previous case may have resumed, since the first case ends with a running
    // listener. A port of 0 is how "not listening" is read below.
    host.stop_lan_listener();
    host.shield_paused = true;
    host.remember_hosting_state = c.remember;
    host.hosting_remembered = c.remembered;
    ok(stage.call("refresh_cloud_session", json::object()));
    EXPECT_EQ(host.wrp_port.load() != 0, c.resumed) << c.remember << c.remembered;
  }
  // Listening: not resumed again, the mesh registration renewed all the same.
  const std::uint16_t port = host.start_lan_listener(0);
  ASSERT_NE(port, 0);
  host.remember_hosting_state = true;
  host.hosting_remembered = true;
  // The refreshes above may have opened signal connections too, so the count is taken now and one
  // more is awaited.
  const std::size_t opens = cloud.requests_for("/v1/signal").size();
  ok(stage.call("refresh_cloud_session", json::object()));
  EXPECT_EQ(host.wrp_port.load(), port);
  EXPECT_TRUE(cloud.wait_requests("/v1/signal", opens + 1)) << "a new mesh agent registers";
  host.stop_lan_listener();
}

TEST_F(Refresh, ASignOutDuringTheRequestIsNotUndone) {
  sign_in();
  // The 800 ms delay on both replies leaves time to sign out while the two requests are still
  // unanswered.
  ASSERT_TRUE(cloud.reply("/v1/auth/refresh", {{"method", "POST"}, {"json", login_reply()}, {"delay_ms", 800}}));
  ASSERT_TRUE(
      cloud.reply("/v1/mesh/policy",
                  {{"json", {{"user_id", "user-1"}, {"display_name", "X"}, {"lease", login_reply().at("lease")}}},
                   {"delay_ms", 800}}));
  auto refresh = stage.start("refresh_cloud_session", json::object());
  auto policy = stage.start("refresh_cloud_policy", json::object());
  // Waits until both requests have reached the cloud. Signing out sooner could make the commands
  // fail for lack of a session, which is a different path from dropping a late reply.
  ASSERT_TRUE(cloud.wait_requests("/v1/auth/refresh", 1));
  ASSERT_TRUE(cloud.wait_requests("/v1/mesh/policy", 1));
  ok(stage.call("sign_out_account", json::object()));
  EXPECT_EQ(error_of(ConnectStage::wait(refresh)), "account changed during refresh");
  EXPECT_EQ(error_of(ConnectStage::wait(policy)), "account changed during refresh");
  EXPECT_FALSE(account().signed_in);
  EXPECT_FALSE(data_file("cloud_session.json")) << "no session comes back";
  // The late replies must not bring back the account file either, so it is compared with an empty
  // account.
  EXPECT_EQ(wevi_zivara_app_lib::load_account_file(stage.data_dir()), AccountSessionView{});
  EXPECT_FALSE(has_agent());
}

TEST_F(Refresh, PolicyTakesLeaseNameAndAvatar) {
  sign_in();
  (void)stage.state().account.with([](AccountSessionView& a) { a.avatar = "old.png"; });
  json lease = login_reply("user-1").at("lease");
  // The blank name and the empty avatar have opposite effects: the name is ignored and the
  // account's stays, while the avatar removes "old.png".
  ASSERT_TRUE(cloud.reply(
      "/v1/mesh/policy",
      {{"json", {{"user_id", "user-1"}, {"display_name", "   "}, {"avatar", ""}, {"lease", lease}}}, {"times", 1}}));
  json view = ok(stage.call("refresh_cloud_policy", json::object()));
  const auto reqs = cloud.requests_for("/v1/mesh/policy");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("query"), "device_id=" + stage.state().device_id);
  EXPECT_EQ(reqs[0].at("headers").at("authorization"), "Bearer at-1");
  EXPECT_EQ(view.at("display_name"), "Fixture User") << "a blank name keeps the account's";
  EXPECT_EQ(view.at("avatar"), nullptr) << "an empty avatar removes it";
  EXPECT_EQ(view.at("lease").at("lease_id"), lease.at("lease_id"));
  EXPECT_EQ(session_file()->lease.lease_id, lease.at("lease_id").get<std::string>());

  ASSERT_TRUE(cloud.reply(
      "/v1/mesh/policy",
      {{"json", {{"user_id", "user-1"}, {"display_name", " Spaced "}, {"avatar", "n.png"}, {"lease", lease}}},
       {"times", 1}}));
  view = ok(stage.call("refresh_cloud_policy", json::object()));
  // Only a name made wholly of blanks is ignored; one with blanks around it is stored untrimmed.
  EXPECT_EQ(view.at("display_name"), " Spaced ") << "as received";
  EXPECT_EQ(view.at("avatar"), "n.png");
  ASSERT_TRUE(cloud.reply("/v1/mesh/policy", {{"status", 403}, {"body", "no"}, {"times", 1}}));
  // Only the beginning of the message is fixed. The name from the previous policy must remain
  // after the refusal.
  EXPECT_EQ(error_of(stage.call("refresh_cloud_policy", json::object())).find("cloud policy refresh rejected ("), 0u);
  EXPECT_EQ(account().display_name, " Spaced ");
}

}  // namespace
