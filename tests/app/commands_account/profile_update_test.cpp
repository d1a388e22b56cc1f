// The profile update: the local account alone while no cloud session is
// held, else the cloud's answer.
#include "account_test.hpp"

#include "app/commands/account/activation.hpp"

namespace {

using namespace wevi_test::account_commands;

class ProfileUpdate : public AccountTest {};

// The cases run in order on one account that is not reset between them, so each expected value
// includes what the earlier cases left behind.
TEST_F(ProfileUpdate, SignedOutOnlyTheLocalAccountChanges) {
  // Placed directly in the state with only a name and an avatar, so no cloud session is held and
  // the update has to stay local.
  AccountSessionView a;
  a.display_name = "Old";
  a.avatar = "old.png";
  (void)stage.state().account.with([&](AccountSessionView& v) { v = a; });
  struct Case {
    json args;
    std::optional<std::string> name, avatar;
  };
  // "  New  " is stored as "New". A blank name is ignored, so "New" stays, while " b.png " is
  // trimmed and replaces "old.png". An empty avatar removes the picture, shown as nullopt, and an
  // empty object changes nothing.
  const std::vector<Case> cases = {
      {{{"displayName", "  New  "}}, "New", "old.png"},
      {{{"displayName", "   "}, {"avatar", " b.png "}}, "New", "b.png"},
      {{{"avatar", ""}}, "New", std::nullopt},
      {json::object(), "New", std::nullopt},
  };
  for (const auto& c : cases) {
    const json view = ok(stage.call("update_account_profile", c.args));
    EXPECT_EQ(account().display_name, c.name) << c.args.dump();
    EXPECT_EQ(account().avatar, c.avatar) << c.args.dump();
    EXPECT_EQ(view.at("display_name"), c.name.value_or(""));
  }
  EXPECT_NE(data_file("account.json").value_or("").find("\"New\""), std::string::npos);
  EXPECT_TRUE(cloud.requests_for("/v1/auth/profile").empty()) << "no request without a cloud session";
}

TEST_F(ProfileUpdate, SignedInTheCloudDecides) {
  // Activates a ready login record directly instead of signing in, so no login reply has to be
  // scripted.
  commands::Activation how;
  how.cloud_base = cloud.base_url();
  commands::activate_logged_in_session(stage.state(), login_record(), how, env);
  // The name in this reply differs from the one sent below, which shows that the account takes the
  // cloud's version and not the typed one.
  ASSERT_TRUE(cloud.reply("/v1/auth/profile", {{"method", "PUT"},
                                               {"json",
                                                {{"user_id", "user-1"},
                                                 {"email", "user@example.test"},
                                                 {"updated_at_ms", 1},
                                                 {"display_name", "Trimmed By Cloud"},
                                                 {"avatar", "c.png"}}},
                                               {"times", 1}}));
  json view = ok(stage.call("update_account_profile", {{"displayName", " Spaced "}}));
  auto reqs = cloud.requests_for("/v1/auth/profile");
  ASSERT_EQ(reqs.size(), 1u);
  // Unlike the signed-out case, the blanks are not removed here: what to do with them is left to
  // the cloud.
  EXPECT_EQ(reqs[0].at("body"), R"({"display_name":" Spaced "})") << "sent as given, the avatar left out";
  EXPECT_EQ(reqs[0].at("headers").at("authorization"), "Bearer at-1");
  EXPECT_EQ(view.at("display_name"), "Trimmed By Cloud");
  EXPECT_EQ(view.at("avatar"), "c.png");

  ASSERT_TRUE(cloud.reply("/v1/auth/profile",
                          {{"method", "PUT"}, {"status", 400}, {"json", {{"error", "name taken"}}}, {"times", 1}}));
  // The cloud's own error text reaches the caller, and the name from the previous success must
  // still be there.
  EXPECT_EQ(error_of(stage.call("update_account_profile", {{"displayName", "X"}})), "name taken");
  EXPECT_EQ(account().display_name, "Trimmed By Cloud") << "a refusal changes nothing";
  ASSERT_TRUE(cloud.reply(
      "/v1/auth/profile",
      {{"method", "PUT"},
       {"json",
        {{"user_id", "user-1"}, {"email", "user@example.test"}, {"updated_at_ms", 2}, {"display_name", "Same"}}},
       {"times", 1}}));
  // With a cloud session even an empty update is sent, with the body "{}". The reply has no
  // avatar, so the earlier "c.png" has to disappear.
  view = ok(stage.call("update_account_profile", json::object()));
  reqs = cloud.requests_for("/v1/auth/profile");
  EXPECT_EQ(reqs.back().at("body"), "{}");
  EXPECT_EQ(view.at("avatar"), nullptr) << "no avatar in the answer: none";
}

}  // namespace
