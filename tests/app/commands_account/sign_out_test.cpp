// Sign-out through the real dispatcher: with two of our hosts connected,
// with a running mesh agent and signed-in files; the temporary session's
// end; the account view's live link state.
#include "account_test.hpp"

#include "app/commands/account/activation.hpp"

namespace {

using namespace wevi_test::account_commands;

// The helpers read the host and client state directly, so the tests can check what was really
// stopped and not only what the commands answer.
class SignOut : public AccountTest {
 protected:
  // If the map cannot be read the result is 0, the same as for an empty map, so the tests first
  // assert a count of 2 before relying on 0.
  std::size_t registered_count() {
    return stage.state().clients->clients.with([](const auto& m) { return m.size(); }).value_or(0);
  }
  void sign_in_with_cloud(bool temporary) {
    commands::Activation how;
    how.cloud_base = cloud.base_url();
    how.temporary = temporary;
    commands::activate_logged_in_session(stage.state(), login_record(), how, env);
  }
  std::string stop_reason() { return stage.state().agent_host->status_view().last_disconnect_reason.value_or(""); }
};

TEST_F(SignOut, EndsEverythingTheAccountStarted) {
  std::vector<wevi_test::ChildHost*> hosts;
  for (int i = 0; i < 2; ++i) {
    auto* host = stage.start_host();
    ASSERT_TRUE(host) << stage.failures();
    hosts.push_back(host);
    ok(stage.call("connect_zivara_host",
                  {{"addr", host->address()}, {"securityPin", wevi_test::kFixturePin}, {"remember", false}}));
  }
  ASSERT_EQ(registered_count(), 2u);
  // Copied before the sign-out empties the map, so that each client can still be asked afterwards
  // whether it was disconnected and not merely forgotten.
  auto clients = stage.state().clients->clients.with([](const auto& m) { return m; }).value();
  sign_in_with_cloud(false);
  ASSERT_TRUE(has_agent());
  // The signal connection must be open first; otherwise waiting for it to close after the sign-out
  // would say nothing.
  ASSERT_TRUE(cloud.wait_signal_open(1));
  write_file(stage.data_dir() / "mesh_peers_cache.json", "[]");
  (void)stage.state().window_streams.with([](auto& m) { m["zivara-vm-x"] = "x"; });
  ASSERT_TRUE(data_file("cloud_session.json"));

  // Marks the current end of the event list, so that only an event sent by this sign-out is
  // accepted below.
  const std::size_t before = stage.event_count();
  const json view = ok(stage.call("sign_out_account", json::object()));
  // The expected view is built from a default account, so any field left over from the signed-in
  // one makes the comparison fail.
  EXPECT_EQ(view, json::parse(wevi_zivara_app_lib::account_json_text(AccountSessionView{})));
  EXPECT_EQ(registered_count(), 0u);
  for (const auto& [id, c] : clients) EXPECT_FALSE(c->is_connected()) << id << " disconnected";
  EXPECT_EQ(ok(stage.call("list_connected_hosts", json::object())), json::array());
  const auto event = stage.wait_event("account-remotely-signed-out", before);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->payload, json({{"by", "local_user"}}));

  EXPECT_FALSE(has_agent());
  EXPECT_TRUE(cloud.wait_signal_closed(1)) << "the mesh agent left the cloud";
  EXPECT_FALSE(data_file("cloud_session.json"));
  EXPECT_FALSE(data_file("mesh_peers_cache.json"));
  EXPECT_EQ(wevi_zivara_app_lib::load_account_file(stage.data_dir()), AccountSessionView{});
  EXPECT_FALSE(wevi_zivara::cloud::active_cloud_lease());
  EXPECT_EQ(stage.state().agent_host->bound_account_user_id(), std::nullopt);
  EXPECT_TRUE(stage.state().agent_host->shield_paused.load());
  EXPECT_EQ(stop_reason(), "account_signed_out");
  // An unreadable map yields false here, so it cannot pass for an empty one.
  EXPECT_TRUE(stage.state().window_streams.read([](const auto& m) { return m.empty(); }).value_or(false));

  // Again: the same view, nothing left to stop, no missing file in the way.
  EXPECT_EQ(ok(stage.call("sign_out_account", json::object())), view);
}

TEST_F(SignOut, TemporarySessionEndsOnlyWhenTemporary) {
  // Begins with a trusted account, for which the command must answer normally and change nothing,
  // the mesh agent included.
  sign_in_with_cloud(false);
  const std::size_t before = stage.event_count();
  json view = ok(stage.call("expire_temporary_session", json::object()));
  EXPECT_EQ(view.at("signed_in"), true) << "a trusted account stays";
  EXPECT_TRUE(account().signed_in);
  EXPECT_TRUE(has_agent());

  // Activates a temporary session over the trusted one. The same command now ends it, and the
  // host's stop reason differs from that of an ordinary sign-out.
  sign_in_with_cloud(true);
  view = ok(stage.call("expire_temporary_session", json::object()));
  EXPECT_EQ(view.at("signed_in"), false);
  EXPECT_FALSE(account().signed_in);
  EXPECT_EQ(stop_reason(), "temporary_session_expired");
  for (const auto& e : stage.events()) EXPECT_NE(e.name, "account-remotely-signed-out") << "no event for an idle end";
  (void)before;
}

TEST_F(SignOut, AccountViewReportsTheLiveLink) {
  // Stores link values that are deliberately out of date. With no agent running, the view must
  // report false and null instead of repeating them.
  AccountSessionView stored;
  stored.signed_in = true;
  stored.cloud_online = true;
  stored.cloud_error = "stale";
  (void)stage.state().account.with([&](AccountSessionView& a) { a = stored; });
  json view = ok(stage.call("get_account_session", json::object()));
  EXPECT_EQ(view.at("cloud_online"), false) << "no agent";
  EXPECT_EQ(view.at("cloud_error"), nullptr);

  sign_in_with_cloud(false);
  ASSERT_TRUE(cloud.wait_signal_open(1));
  // Registration goes on after the signal connection is open, so the view is asked repeatedly
  // until it turns online.
  EXPECT_TRUE(wevi_test::wait_until([&] {
    return ok(stage.call("get_account_session", json::object())).at("cloud_online") == true;
  })) << "online once the agent is registered";

  (void)stage.state().account.with([](auto&) -> int { throw std::runtime_error("poison"); });
  // The exception thrown inside the callback has poisoned the account. The command must still
  // answer, with a signed-out view; this step comes last because the account cannot be read
  // normally afterwards.
  view = ok(stage.call("get_account_session", json::object()));
  EXPECT_EQ(view.at("signed_in"), false) << "a poisoned account reads as signed out";
}

}  // namespace
