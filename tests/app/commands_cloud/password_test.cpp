// The password commands through the dispatcher against the test cloud: the
// order of their checks, the lengths they count, what each sends where, the
// cloud's answers as the UI gets them, and that no secret reaches a text.
#include "app/commands/cloud/password_commands.hpp"
#include "cloud_test.hpp"

namespace {

using namespace wevi_test::cloud_commands;

constexpr const char* kChange = "/v1/auth/change-password";
constexpr const char* kForgot = "/v1/auth/password/forgot";
constexpr const char* kReset = "/v1/auth/password/reset";
constexpr const char* kTooShort = "new password must be at least 6 characters";
constexpr const char* kNotSignedIn = "not signed in to Wevi Cloud";
constexpr std::size_t kOverBodyCap = (4u << 20) + 1;

class PasswordCommands : public CloudCommandTest {};

TEST_F(PasswordCommands, ChangeChecksLengthThenAccountThenSendsBothAsGiven) {
  struct Case {
    const char* what;
    bool signed_in;
    bool token;
    std::string current, next;
    std::string error;  // empty: answered null
  };
  const std::vector<Case> cases = {
      {"five letters, signed out: the length first", false, false, "old", "abcde", kTooShort},
      {"five letters, signed in", true, true, "old", "abcde", kTooShort},
      {"long enough, signed out", false, false, "old", "abcdef", kNotSignedIn},
      {"a cloud but no token", true, false, "old", "abcdef", kNotSignedIn},
      {"six CJK characters", true, true, "old", "密码密码密码", ""},
      {"five letters and a blank: blanks count", true, true, "old", "abcde ", ""},
      {"an empty current password is sent too", true, true, "", " spaced out ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AccountSessionView a;
    a.signed_in = c.signed_in;
    if (c.signed_in) a.cloud_url = account_base();
    if (c.token) a.access_token = kToken;
    set_account(a);
    const auto before = requests(kChange).size();
    const auto answer = stage.call("change_cloud_password", {{"currentPassword", c.current}, {"newPassword", c.next}});
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(answer), c.error);
      EXPECT_EQ(requests(kChange).size(), before);
      continue;
    }
    EXPECT_EQ(ok(answer), nullptr);
    const json sent = last_request(kChange);
    EXPECT_EQ(body_of(sent), json({{"current_password", c.current}, {"new_password", c.next}}));
    EXPECT_EQ(authorization_of(sent), std::string("Bearer ") + kToken);
    EXPECT_EQ(host_header(sent), host_of(account_base()));
  }
  const AccountSessionView after = stage.state().account.read([](const auto& a) { return a; }).value();
  EXPECT_EQ(after.access_token, kToken) << "a change leaves the local session alone";

  once(kChange, {{"status", 403}, {"json", {{"error", "wrong password"}}}}, "POST");
  EXPECT_EQ(error_of(stage.call("change_cloud_password", {{"currentPassword", "x"}, {"newPassword", "abcdefg"}})),
            "wrong password");
  EXPECT_EQ(error_of(stage.call("change_cloud_password", {{"currentPassword", "x"}})),
            "invalid args `newPassword` for command `change_cloud_password`: command change_cloud_password missing "
            "required key newPassword")
      << "the shell's own argument error";
  poison_account();
  EXPECT_EQ(error_of(stage.call("change_cloud_password", {{"currentPassword", "x"}, {"newPassword", "abcdefg"}})),
            kNotSignedIn);
}

TEST_F(PasswordCommands, ResetRequestLocaleBodyAndReply) {
  sign_in();
  struct Case {
    const char* what;
    json args;
    json body;  // what the cloud is sent
  };
  const std::vector<Case> cases = {
      {"no locale", {{"email", " a@b.c "}}, {{"email", "a@b.c"}, {"locale", "zh-CN"}}},
      {"a null locale", {{"email", "a@b.c"}, {"locale", nullptr}}, {{"email", "a@b.c"}, {"locale", "zh-CN"}}},
      {"blanks", {{"email", "a@b.c"}, {"locale", "   "}}, {{"email", "a@b.c"}, {"locale", ""}}},
      {"a locale", {{"email", "a@b.c"}, {"locale", " en-US "}}, {{"email", "a@b.c"}, {"locale", "en-US"}}},
      {"nothing checked", {{"email", ""}}, {{"email", ""}, {"locale", "zh-CN"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    once(kForgot, {{"json", {{"ok", true}, {"cooldown_secs", 45}}}}, "POST");
    EXPECT_EQ(ok(stage.call("request_cloud_password_reset", c.args)), 45);
    const json sent = last_request(kForgot);
    EXPECT_EQ(body_of(sent), c.body);
    EXPECT_EQ(authorization_of(sent), "<none>") << "the reset flow carries no token";
  }
  once(kForgot, {{"json", {{"ok", false}, {"cooldown_secs", 90}}}}, "POST");
  EXPECT_EQ(ok(stage.call("request_cloud_password_reset", {{"email", "a@b.c"}})), 90) << "ok is not consulted";
  once(kForgot, {{"body", ""}}, "POST");
  EXPECT_TRUE(error_of(stage.call("request_cloud_password_reset", {{"email", "a@b.c"}}))
                  .starts_with("invalid password reset response: "));
  once(kForgot, {{"status", 500}, {"body_bytes", kOverBodyCap}}, "POST");
  EXPECT_EQ(error_of(stage.call("request_cloud_password_reset", {{"email", "a@b.c"}})),
            "HTTP 500 Internal Server Error")
      << "an unreadable failure body counts as empty";
}

TEST_F(PasswordCommands, ResetFlowBaseFallsBackFromCallToAccountToBuiltIn) {
  struct Case {
    const char* what;
    std::optional<std::string> account;  // the account's cloud_url
    json cloud_url;                      // the call's "cloudUrl"
    std::string host;                    // where the request went
  };
  const std::vector<Case> cases = {
      {"the call's, trimmed", account_base(), "  " + other_base() + "  ", host_of(other_base())},
      {"blanks: the account's", account_base(), "   ", host_of(account_base())},
      {"null: the account's", account_base(), nullptr, host_of(account_base())},
      {"the account's blank: built in", std::string(" "), "", host_of(builtin_base())},
      {"no account: built in", std::nullopt, nullptr, host_of(builtin_base())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AccountSessionView a;
    a.cloud_url = c.account;
    set_account(a);
    EXPECT_EQ(ok(stage.call("request_cloud_password_reset", {{"email", "a@b.c"}, {"cloudUrl", c.cloud_url}})), 60);
    EXPECT_EQ(host_header(last_request(kForgot)), c.host);
    EXPECT_EQ(ok(stage.call("confirm_cloud_password_reset",
                            {{"email", "a@b.c"}, {"code", "1"}, {"newPassword", "abcdef"}, {"cloudUrl", c.cloud_url}})),
              nullptr);
    EXPECT_EQ(host_header(last_request(kReset)), c.host);
  }
  poison_account();
  EXPECT_EQ(ok(stage.call("request_cloud_password_reset", {{"email", "a@b.c"}})), 60);
  EXPECT_EQ(host_header(last_request(kForgot)), host_of(builtin_base())) << "a poisoned account lock";
}

TEST_F(PasswordCommands, ResetConfirmationCountsTrimmedAndSendsThePasswordAsGiven) {
  struct Case {
    const char* what;
    std::string next;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"five between blanks", "  abcde  ", true},
      {"blanks only", "          ", true},
      {"six between blanks, sent with them", "  abcdef  ", false},
      {"six CJK characters", "密码密码密码", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = requests(kReset).size();
    const auto answer = stage.call("confirm_cloud_password_reset",
                                   {{"email", " a@b.c "}, {"code", " 123456 "}, {"newPassword", c.next}});
    if (c.refused) {
      EXPECT_EQ(error_of(answer), kTooShort);
      EXPECT_EQ(requests(kReset).size(), before);
      continue;
    }
    EXPECT_EQ(ok(answer), nullptr);
    EXPECT_EQ(body_of(last_request(kReset)), json({{"email", "a@b.c"}, {"code", "123456"}, {"new_password", c.next}}));
  }
  once(kReset, {{"status", 400}, {"json", {{"error", "code expired"}}}}, "POST");
  EXPECT_EQ(
      error_of(stage.call("confirm_cloud_password_reset", {{"email", "a"}, {"code", "1"}, {"newPassword", "abcdef"}})),
      "code expired");
}

TEST_F(PasswordCommands, UnreachableCloudIsNotRetriedAndNoSecretReachesTheText) {
  sign_in();
  use_proxy(cloud.refusing_proxy());
  struct Case {
    const char* command;
    json args;
    const char* prefix;
  };
  const Case cases[] = {
      {"change_cloud_password",
       {{"currentPassword", "old-secret-1"}, {"newPassword", "new-secret-2"}},
       "change password failed: "},
      {"request_cloud_password_reset", {{"email", "a@b.c"}}, "password reset request failed: "},
      {"confirm_cloud_password_reset",
       {{"email", "a@b.c"}, {"code", "code-secret-3"}, {"newPassword", "new-secret-4"}},
       "password reset confirmation failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string text = error_of(stage.call(c.command, c.args));
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    for (const char* secret : {"secret", kToken}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_TRUE(requests("").empty()) << "no second attempt on the direct client";
}

TEST(HeldSecret, TakesItsSourceAndLeavesNoCopyBehind) {
  for (std::string text : {std::string("short"), std::string(100, 'p')}) {
    std::string source = text;
    const char* buffer = source.data();
    const std::size_t size = source.size();
    {
      commands::HeldSecret held(source);
      EXPECT_EQ(held.value(), text);
      EXPECT_TRUE(source.empty());
      EXPECT_EQ(std::string(buffer, size), std::string(size, '\0')) << "the source's bytes are wiped";
      commands::HeldSecret moved(std::move(held));
      EXPECT_EQ(moved.value(), text);
      EXPECT_TRUE(held.value().empty());  // NOLINT: the moved-from holder is wiped
    }
  }
}

}  // namespace
