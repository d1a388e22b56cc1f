// The announcements and the change log through the dispatcher against the
// test cloud: the self-hosted mode that skips the announcements alone, the
// public requests without credentials, and the records as the UI gets them.
#include "cloud_test.hpp"
#include "proto/cloud/self_hosted_relay.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"

namespace {

using namespace wevi_test::cloud_commands;

// Each path is used both to script the cloud's reply and to look up the requests that arrived. A
// path unlike the one the client asks for would leave the lookup empty, which a "no request" check
// alone would not notice; the checks that expect a request do.
constexpr const char* kAnnouncements = "/v1/public/announcements";
constexpr const char* kChangelogs = "/v1/public/changelogs";

// An announcement with only its two required keys, as the UI gets it.
json bare_announcement(const std::string& id) {
  // The slug follows from the id, so a reply meant to match must use the same pair, such as "a1"
  // with "slug-a1". The other keys hold what the dispatcher writes for a key the cloud left out:
  // an empty string, false or 0, never null.
  return {{"id", id},
          {"slug", "slug-" + id},
          {"kind", ""},
          {"product_scope", ""},
          {"title_zh", ""},
          {"title_en", ""},
          {"summary_zh", ""},
          {"summary_en", ""},
          {"body_text_zh", ""},
          {"body_text_en", ""},
          {"body_html_zh", ""},
          {"body_html_en", ""},
          {"poster_image_url", ""},
          {"target_url", ""},
          {"canonical_web_url", ""},
          {"popup_on_launch", false},
          {"pinned", false},
          {"published_at_ms", 0},
          {"published_date", ""}};
}

// Only the version varies, so a list of these shows order by version alone. The inner braces of
// both items keys make arrays of one string.
json changelog(const std::string& version) {
  return {{"version", version},   {"date", "2026-12-01"}, {"product", "wevi-remote"}, {"title_zh", "更新"},
          {"title_en", "Update"}, {"items_zh", {"修复"}}, {"items_en", {"Fixes"}}};
}

class PublicContent : public CloudCommandTest {
 protected:
  ConnectStage::Answer announcements() { return stage.call("fetch_official_announcements", json::object()); }
  ConnectStage::Answer changelogs() { return stage.call("fetch_app_changelogs", json::object()); }
};

TEST_F(PublicContent, SelfHostedModeSkipsOnlyTheAnnouncements) {
  wevi_proto::cloud::SelfHostedRelayNode relay;
  relay.id = "r1";
  relay.name = "Home relay";
  relay.ws_url = "ws://192.168.77.2:17590";
  relay.access_token = wevi_proto::cloud::SecretText("relay-key-123");
  ASSERT_TRUE(wevi_zivara::cloud::save_self_hosted_relays(stage.data_dir(), {relay}));

  // Nobody is signed in and a relay is stored, which together make the self-hosted mode. The relay
  // must be saved before this call.
  EXPECT_EQ(ok(announcements()), json::array());
  EXPECT_TRUE(requests(kAnnouncements).empty());
  once(kChangelogs, {{"json", {{"items", {changelog("0.1.9")}}}}});
  EXPECT_EQ(ok(changelogs()), json::array({changelog("0.1.9")}));
  EXPECT_EQ(requests(kChangelogs).size(), 1u) << "the change log is always asked";

  // The relay stays stored, so this shows that being signed in outweighs it. The answer is an
  // empty array both times; only the request count, 0 before and 1 now, tells a skipped call from
  // an asked one.
  sign_in();
  EXPECT_EQ(ok(announcements()), json::array()) << "signed in: the cloud is asked";
  EXPECT_EQ(requests(kAnnouncements).size(), 1u);
}

TEST_F(PublicContent, PublicRequestsGoToTheAccountsCloudWithoutCredentials) {
  struct Case {
    const char* what;
    std::optional<std::string> cloud_url;
    std::string host;
  };
  // The first row is the account's own cloud; the other two fall back to the built-in one. No
  // relay is stored here, so even the signed-out row sends its requests.
  const std::vector<Case> cases = {
      {"signed in", account_base(), host_of(account_base())},
      {"no cloud named", std::nullopt, host_of(builtin_base())},
      {"a cloud of blanks", std::string("   "), host_of(builtin_base())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AccountSessionView a;
    // Only the row without a URL is signed out; the row of blanks is signed in with a URL that
    // counts as none.
    a.signed_in = c.cloud_url.has_value();
    a.cloud_url = c.cloud_url;
    // The token is set in every row, the signed-out one too, so a missing authorization header
    // means it was held back, not that there was none to send.
    a.access_token = kToken;
    set_account(a);
    EXPECT_EQ(ok(announcements()), json::array());
    EXPECT_EQ(ok(changelogs()), json::array());
    for (const char* path : {kAnnouncements, kChangelogs}) {
      // Requests pile up over the rows, so only the latest one for each path belongs to this row.
      const json sent = last_request(path);
      EXPECT_EQ(sent.value("query", ""), "product=wevi-remote") << path;
      EXPECT_EQ(authorization_of(sent), "<none>") << path;
      EXPECT_EQ(host_header(sent), c.host) << path;
    }
  }
}

TEST_F(PublicContent, AnnouncementRecordsAndFailures) {
  sign_in();
  json full = bare_announcement("a2");
  full["title_zh"] = "新版本";
  full["target_url"] = "https://example.test/a2";
  full["pinned"] = true;
  full["published_at_ms"] = 1700000000000;
  // This is what the cloud sends, not what the UI gets: the extra key must vanish and the absent
  // ones appear, which turns it into bare_announcement("a1").
  json with_unknown = {{"id", "a1"}, {"slug", "slug-a1"}, {"extra", {1, 2}}};
  // In the failing rows the first flag marks an error and the second a text that is only the start
  // of the message, since the parser's own words follow it. One bad record fails the whole
  // listing. An absent target_url becomes an empty string, but a null one is an error.
  const std::vector<ReplyCase> cases = {
      {"an empty object", {{"json", json::object()}}, "[]"},
      {"empty items", {{"json", {{"items", json::array()}}}}, "[]"},
      {"the cloud's order, pinned or not; unknown keys dropped; defaults written",
       {{"json", {{"items", {with_unknown, full}}}}},
       json::array({bare_announcement("a1"), full}).dump()},
      {"no id", {{"json", {{"items", {{{"slug", "s"}}}}}}}, "解析官方公告失败: ", true, true},
      {"no slug", {{"json", {{"items", {{{"id", "i"}}}}}}}, "解析官方公告失败: ", true, true},
      {"a null target_url",
       {{"json", {{"items", {{{"id", "i"}, {"slug", "s"}, {"target_url", nullptr}}}}}}},
       "解析官方公告失败: ",
       true,
       true},
      {"a bare array", {{"json", {bare_announcement("a1")}}}, "解析官方公告失败: ", true, true},
      {"missing", {{"status", 404}, {"body", "gone"}}, "官方公告服务状态 404 Not Found", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    once(kAnnouncements, c.script);
    expect_answer(announcements(), c);
  }
}

TEST_F(PublicContent, ChangelogRepliesAndFailures) {
  sign_in();
  // An error reply's message, when it has one, is the whole error text; with an empty body the
  // status line takes its place. The "total" beside the items does not reach the UI.
  const std::vector<ReplyCase> cases = {
      {"an empty object", {{"json", json::object()}}, "[]"},
      {"the cloud's order",
       {{"json", {{"items", {changelog("0.1.7"), changelog("0.1.9")}}, {"total", 2}}}},
       json::array({changelog("0.1.7"), changelog("0.1.9")}).dump()},
      {"missing, no body", {{"status", 404}, {"body", ""}}, "HTTP 404 Not Found", true},
      {"refused with a message", {{"status", 503}, {"json", {{"message", "maintenance"}}}}, "maintenance", true},
      {"not JSON", {{"body", "<html>"}}, "invalid changelogs json: ", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    once(kChangelogs, c.script);
    expect_answer(changelogs(), c);
  }
  // This comes last because the proxy stays set: the rows above need a cloud that can be reached.
  use_proxy(cloud.refusing_proxy());
  EXPECT_TRUE(error_of(changelogs()).starts_with("fetch changelogs failed: "));
  EXPECT_EQ(ok(announcements()), json::array()) << "the announcements move to the direct client";
}

}  // namespace
