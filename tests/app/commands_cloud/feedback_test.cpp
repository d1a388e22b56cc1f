// The feedback commands through the dispatcher against the test cloud: the
// base and the token a submission takes from the account, the lookup that
// never carries the account's token, and the replies as the UI gets them.
#include "cloud_test.hpp"

namespace {

using namespace wevi_test::cloud_commands;

constexpr const char* kSubmit = "/v1/feedback/submit";
constexpr const char* kLookup = "/v1/feedback/lookup";

json payload() {
  return {{"product", "wevi-remote"},
          {"category", "bug"},
          {"title", "画面卡顿"},
          {"description", "the stream stalls"},
          {"diagnostic_log", "line 1\nline 2"},
          {"consented_fields", {"diagnostic_log"}}};
}

json status_item(const std::string& id) {
  return {
      {"feedback_id", id},
      {"product", "wevi-remote"},
      {"category", "bug"},
      {"description_excerpt", "the stream"},
      {"status", "replied"},
      {"screenshot_count", 0},
      {"created_at_ms", 1700000000000},
      {"replies", {{{"reply_id", "r1"}, {"responder_name", "Support"}, {"body_text", "fixed"}, {"created_at_ms", 1}}}}};
}

class FeedbackCommands : public CloudCommandTest {};

TEST_F(FeedbackCommands, SubmissionTakesTheAccountsBaseAndTrimmedToken) {
  struct Case {
    const char* what;
    std::optional<std::string> cloud_url;
    std::optional<std::string> token;
    std::string host;           // where it went
    std::string authorization;  // "<none>": no header
  };
  const std::vector<Case> cases = {
      {"signed out", std::nullopt, std::nullopt, host_of(builtin_base()), "<none>"},
      {"signed in", account_base(), kToken, host_of(account_base()), std::string("Bearer ") + kToken},
      {"a token of blanks", account_base(), "   ", host_of(account_base()), "<none>"},
      {"a token with blanks", account_base(), "  at-x  ", host_of(account_base()), "Bearer at-x"},
      {"an empty cloud", std::string(), kToken, host_of(builtin_base()), std::string("Bearer ") + kToken},
      {"a cloud of blanks", std::string("  "), kToken, host_of(builtin_base()), std::string("Bearer ") + kToken},
  };
  const json reply = {{"feedback_id", "fb-1"}, {"lookup_token", "lt-1"}, {"created_at_ms", 1700000000001}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AccountSessionView a;
    a.signed_in = c.token.has_value();
    a.cloud_url = c.cloud_url;
    a.access_token = c.token;
    set_account(a);
    once(kSubmit, {{"json", reply}}, "POST");
    EXPECT_EQ(ok(stage.call("submit_app_feedback", {{"payload", payload()}})), reply);
    const json sent = last_request(kSubmit);
    EXPECT_EQ(host_header(sent), c.host);
    EXPECT_EQ(authorization_of(sent), c.authorization);
    const json body = body_of(sent);
    for (const char* key : {"product", "category", "title", "description", "diagnostic_log", "consented_fields"})
      EXPECT_EQ(body.at(key), payload().at(key)) << key;
  }
  poison_account();
  once(kSubmit, {{"json", reply}}, "POST");
  EXPECT_EQ(ok(stage.call("submit_app_feedback", {{"payload", payload()}})), reply);
  EXPECT_EQ(host_header(last_request(kSubmit)), host_of(builtin_base()));
  EXPECT_EQ(authorization_of(last_request(kSubmit)), "<none>") << "a poisoned lock gives neither value";
}

TEST_F(FeedbackCommands, LookupSendsTheTicketsAloneAndAnswersTheItems) {
  sign_in();
  const json tickets = {{{"feedback_id", "fb-2"}, {"lookup_token", "lt-2"}},
                        {{"feedback_id", "fb-1"}, {"lookup_token", "lt-1"}}};
  struct Case {
    const char* what;
    json tickets;
    json script;
    json answer;
  };
  const std::vector<Case> cases = {
      {"an empty object", json::array(), {{"json", json::object()}}, json::array()},
      {"the items alone, in the cloud's order",
       tickets,
       {{"json", {{"extra", 1}, {"items", {status_item("fb-2"), status_item("fb-1")}}}}},
       {status_item("fb-2"), status_item("fb-1")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    once(kLookup, c.script, "POST");
    EXPECT_EQ(ok(stage.call("lookup_app_feedback_tickets", {{"tickets", c.tickets}})), c.answer);
    const json sent = last_request(kLookup);
    EXPECT_EQ(body_of(sent), json({{"tickets", c.tickets}}));
    EXPECT_EQ(authorization_of(sent), "<none>") << "each ticket carries its own token";
    EXPECT_EQ(host_header(sent), host_of(builtin_base())) << "the account names this cloud";
  }
}

TEST_F(FeedbackCommands, FailedRepliesAsTheUiGetsThem) {
  sign_in();
  const json ticket = {{{"feedback_id", "fb-1"}, {"lookup_token", "lookup-secret"}}};
  struct Case {
    const char* what;
    const char* command;
    const char* path;
    json script;
    std::string text;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {"submit refused",
       "submit_app_feedback",
       kSubmit,
       {{"status", 429}, {"json", {{"error", "too many"}}}},
       "too many"},
      {"lookup refused",
       "lookup_app_feedback_tickets",
       kLookup,
       {{"status", 403}, {"json", {{"error", "bad ticket"}}}},
       "bad ticket"},
      {"lookup missing", "lookup_app_feedback_tickets", kLookup, {{"status", 404}, {"body", ""}}, "HTTP 404 Not Found"},
      {"submit not JSON",
       "submit_app_feedback",
       kSubmit,
       {{"body", "nope"}},
       "invalid feedback submit response: ",
       true},
      {"lookup not JSON",
       "lookup_app_feedback_tickets",
       kLookup,
       {{"body", "nope"}},
       "invalid feedback lookup json: ",
       true},
      {"lookup a bare array",
       "lookup_app_feedback_tickets",
       kLookup,
       {{"json", {status_item("fb-1")}}},
       "invalid feedback lookup json: ",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    once(c.path, c.script, "POST");
    const json args =
        std::string(c.command) == "submit_app_feedback" ? json{{"payload", payload()}} : json{{"tickets", ticket}};
    const std::string text = error_of(stage.call(c.command, args));
    EXPECT_TRUE(c.prefix ? text.starts_with(c.text) : text == c.text) << text;
  }
  use_proxy(cloud.refusing_proxy());
  const std::string unreachable = error_of(stage.call("lookup_app_feedback_tickets", {{"tickets", ticket}}));
  EXPECT_TRUE(unreachable.starts_with("lookup feedback failed: ")) << unreachable;
  EXPECT_EQ(unreachable.find("lookup-secret"), std::string::npos);
  EXPECT_TRUE(
      error_of(stage.call("submit_app_feedback", {{"payload", payload()}})).starts_with("submit feedback failed: "));
}

}  // namespace
