// The cloud calls against the fixture cloud: what each one sends (path, query, headers, body)
// and the texts its failures give.
#include <string>

#include "cloud_test_support.hpp"
#include "proto/json/record.hpp"

namespace {

using namespace wevi_zivara::cloud;
using namespace wevi_proto::cloud;
using wevi_test::CloudTest;

class CallsTest : public CloudTest {
 protected:
  // One scripted reply on `path` for the next request.
  void once(const std::string& path, nlohmann::json script, const char* method = "GET") {
    script["times"] = 1;
    script["method"] = method;
    ASSERT_TRUE(cloud_.reply(path, script));
  }
  nlohmann::json last(const std::string& path) {
    auto logged = cloud_.requests_for(path);
    return logged.empty() ? nlohmann::json() : logged.back();
  }
  template <class T>
  static std::string error_of(const std::expected<T, std::string>& r) {
    return r ? std::string("(succeeded)") : r.error();
  }
};

TEST_F(CallsTest, MeshNodeListing) {
  constexpr const char* kNodes = "/v1/mesh/nodes";
  auto c = client();
  ASSERT_TRUE(cloud_.script({{"cmd", "mesh_nodes"}, {"count", 3}}));
  auto three = run(c.list_nodes("tok"));
  ASSERT_TRUE(three) << three.error();
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[2].device_id, "node-0002");
  EXPECT_EQ(last(kNodes)["headers"]["authorization"], "Bearer tok");

  auto node = nlohmann::json::parse(wevi_proto::json::write_text((*three)[0]));
  once(kNodes, {{"json", {node, node}}});
  auto twice = run(c.list_nodes("tok"));
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->size(), 2u);

  once(kNodes, {{"status", 401}, {"body", R"({"error":"unauthorized"})"}});
  EXPECT_EQ(error_of(run(c.list_nodes("tok"))),
            R"(list mesh nodes rejected (401 Unauthorized): {"error":"unauthorized"})");
  for (const char* body : {R"({"nodes":[]})", "[] x", R"([{"device_id":"d"}])"}) {
    SCOPED_TRACE(body);
    once(kNodes, {{"body", body}});
    EXPECT_TRUE(error_of(run(c.list_nodes("tok"))).starts_with("invalid mesh node list: "));
  }
  once(kNodes, {{"json", nlohmann::json::array()}});
  auto none = run(c.list_nodes("tok"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto down = client(cloud_.refused_base_url());
  EXPECT_TRUE(error_of(run(down.list_nodes("tok"))).starts_with("list mesh nodes failed: "));
}

TEST_F(CallsTest, EnrolmentToken) {
  constexpr const char* kEnroll = "/v1/mesh/devices/enroll-token";
  auto c = client();
  CloudDeviceEnrollCreateRequest req{"preset", 1800u, true};
  auto made = run(c.create_device_enroll_token("tok", req));
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->preset_name, "preset");
  EXPECT_TRUE(made->allow_mcp);
  const auto sent = last(kEnroll);
  EXPECT_EQ(sent["body"], R"({"preset_name":"preset","ttl_secs":1800,"allow_mcp":true})");
  EXPECT_EQ(sent["headers"]["authorization"], "Bearer tok");

  once(kEnroll, {{"status", 403}, {"json", {{"error", "forbidden"}}}}, "POST");
  EXPECT_EQ(error_of(run(c.create_device_enroll_token("tok", req))), "forbidden");
  once(kEnroll, {{"status", 500}}, "POST");
  EXPECT_EQ(error_of(run(c.create_device_enroll_token("tok", req))), "HTTP 500 Internal Server Error");
  once(kEnroll, {{"json", {{"expires_at_ms", 1}}}}, "POST");
  EXPECT_TRUE(error_of(run(c.create_device_enroll_token("tok", req))).starts_with("invalid enroll token JSON: "));
}

TEST_F(CallsTest, SessionRefreshAndProfile) {
  auto c = client();
  auto fresh = run(c.refresh_session("rt-old", "dev-7"));
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->lease.device_id, "dev-7");
  EXPECT_TRUE(fresh->lease.verify_with_authority_pubkey(cloud_.authority_pubkey_hex(), now_epoch_ms()));
  auto sent = last("/v1/auth/refresh");
  EXPECT_EQ(sent["body"], R"({"refresh_token":"rt-old","device_id":"dev-7"})");
  EXPECT_FALSE(sent["headers"].contains("authorization"));

  once("/v1/auth/refresh", {{"status", 401}, {"json", {{"error", "refresh token revoked"}}}}, "POST");
  EXPECT_EQ(error_of(run(c.refresh_session("rt-old", "dev-7"))), "refresh token revoked");
  once("/v1/auth/refresh", {{"body", "{}"}}, "POST");
  EXPECT_TRUE(error_of(run(c.refresh_session("rt", "d"))).starts_with("invalid cloud refresh response: "));

  auto profile = run(c.update_profile("tok", std::string(" New Name "), std::nullopt));
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->display_name, " New Name ");
  sent = last("/v1/auth/profile");
  EXPECT_EQ(sent["method"], "PUT");
  EXPECT_EQ(sent["body"], R"({"display_name":" New Name "})");
  EXPECT_EQ(sent["headers"]["authorization"], "Bearer tok");
  once("/v1/auth/profile", {{"body", "[]"}}, "PUT");
  EXPECT_TRUE(error_of(run(c.update_profile("tok", std::nullopt, std::nullopt)))
                  .starts_with("decode update profile response failed: "));
}

TEST_F(CallsTest, PasswordCallsGoOnceOnTheSharedClient) {
  auto c = client();
  ASSERT_TRUE(run(c.change_password("tok", "old pw", "new pw 1")));
  EXPECT_EQ(last("/v1/auth/change-password")["body"], R"({"current_password":"old pw","new_password":"new pw 1"})");
  ASSERT_TRUE(run(c.delete_account("tok", "")));
  EXPECT_EQ(last("/v1/auth/delete-account")["headers"]["authorization"], "Bearer tok");
  ASSERT_TRUE(run(c.confirm_password_reset("a@b.c", "123456", " padded ")));
  EXPECT_EQ(last("/v1/auth/password/reset")["body"], R"({"email":"a@b.c","code":"123456","new_password":" padded "})");
  EXPECT_FALSE(last("/v1/auth/password/reset")["headers"].contains("authorization"));

  once("/v1/auth/password/forgot", {{"json", {{"ok", false}, {"cooldown_secs", 90}}}}, "POST");
  auto reset = run(c.request_password_reset("a@b.c", "zh-CN"));
  ASSERT_TRUE(reset) << reset.error();
  EXPECT_EQ(reset->cooldown_secs, 90u);
  once("/v1/auth/password/forgot", {{"body", ""}}, "POST");
  EXPECT_TRUE(error_of(run(c.request_password_reset("a@b.c", ""))).starts_with("invalid password reset response: "));
  once("/v1/auth/change-password", {{"status", 400}, {"json", {{"error", "wrong password"}}}}, "POST");
  EXPECT_EQ(error_of(run(c.change_password("tok", "x", "yyyyyy"))), "wrong password");
  once("/v1/auth/delete-account", {{"status", 500}, {"body_bytes", kMaxBodyBytes + 1}}, "POST");
  EXPECT_EQ(error_of(run(c.delete_account("tok", "pw"))), "HTTP 500 Internal Server Error");

  // A broken proxy is not worked around: no second attempt on the direct client.
  use_proxy(cloud_.refusing_proxy());
  const auto before = cloud_.requests_for().size();
  struct Case {
    const char* prefix;
    std::string error;
  };
  const Case cases[] = {
      {"delete account failed: ", error_of(run(c.delete_account("tok", "pw")))},
      {"change password failed: ", error_of(run(c.change_password("tok", "a", "bbbbbb")))},
      {"password reset request failed: ", error_of(run(c.request_password_reset("a@b.c", "en")))},
      {"password reset confirmation failed: ", error_of(run(c.confirm_password_reset("a@b.c", "1", "bbbbbb")))},
  };
  for (const auto& k : cases) {
    EXPECT_TRUE(k.error.starts_with(k.prefix)) << k.error;
    EXPECT_EQ(k.error.find("pw"), std::string::npos);
  }
  EXPECT_EQ(cloud_.requests_for().size(), before);
  EXPECT_FALSE(PREFER_DIRECT_HTTP.load());
}

TEST_F(CallsTest, SingleSignOnPollAndProviders) {
  auto c = client();
  const CloudAppSsoPollRequest body{std::string(64, 'a'), "dev-1"};
  auto polled = run(c.app_sso_poll(" t/1 ", body));
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(polled->status, "pending");
  EXPECT_EQ(last("/v1/auth/app-sso/t%2F1/poll")["body"],
            R"({"code_verifier":")" + std::string(64, 'a') + R"(","device_id":"dev-1"})");

  once("/v1/auth/app-sso/t2/poll", {{"status", 404}, {"json", {{"error", "no such ticket"}}}}, "POST");
  EXPECT_EQ(error_of(run(c.app_sso_poll("t2", body))), "app_sso_poll_404: no such ticket");
  once("/v1/auth/app-sso/t3/poll", {{"body", "{"}}, "POST");
  EXPECT_TRUE(error_of(run(c.app_sso_poll("t3", body))).starts_with("invalid App SSO poll JSON: "));

  once("/v1/public/oauth-providers", {{"json", {{{"provider_code", "gh"}, {"display_name", "GitHub"}}}}});
  auto providers = run(c.fetch_public_oauth_providers(" wevi-remote "));
  ASSERT_TRUE(providers) << providers.error();
  ASSERT_EQ(providers->size(), 1u);
  EXPECT_EQ(last("/v1/public/oauth-providers")["query"], "product=wevi-remote");
  once("/v1/public/oauth-providers", {{"status", 503}, {"json", {{"error", "hidden"}}}});
  EXPECT_EQ(error_of(run(c.fetch_public_oauth_providers("wevi-remote"))),
            "oauth providers status 503 Service Unavailable");
}

TEST_F(CallsTest, QrLogin) {
  auto c = client();
  CloudQrCreateRequest req;
  req.device_id = "dev-1";
  auto created = run(c.qr_create(req));
  ASSERT_TRUE(created) << created.error();
  EXPECT_FALSE(last("/v1/auth/qr/create")["headers"].contains("authorization"));
  once("/v1/auth/qr/create", {{"status", 409}, {"json", {{"error", "taken"}}}}, "POST");
  EXPECT_EQ(error_of(run(c.qr_create(req))), "qr_create_409: taken");

  const std::string status_path = "/v1/auth/qr/a%2Fb%20c/status";
  auto status = run(c.qr_status("a/b c", "x+y="));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->status, "pending");
  EXPECT_EQ(status->idle_timeout_mins, 30u);
  EXPECT_EQ(last(status_path)["query"], "secret=x%2By%3D");
  EXPECT_FALSE(last(status_path)["headers"].contains("authorization"));
  once(status_path, {{"status", 404}, {"json", {{"message", "unknown QR"}}}});
  EXPECT_EQ(error_of(run(c.qr_status("a/b c", "s"))), "unknown QR");
  once(status_path, {{"status", 502}});
  EXPECT_EQ(error_of(run(c.qr_status("a/b c", "s"))), "HTTP 502 Bad Gateway");
  once(status_path, {{"json", {{"status", 5}}}});
  EXPECT_TRUE(error_of(run(c.qr_status("a/b c", "s"))).starts_with("invalid QR status JSON: "));

  // An id of dots stays one segment instead of moving the request to another path.
  once("/v1/auth/qr/%2E%2E/scan", {{"json", {{"ok", true}}}}, "POST");
  EXPECT_TRUE(run(c.qr_scan("tok", "..")));
  EXPECT_TRUE(run(c.qr_status(".", "s")));
  EXPECT_EQ(cloud_.requests_for("/v1/auth/qr/%2E%2E/scan").size(), 1u);
  EXPECT_EQ(cloud_.requests_for("/v1/auth/qr/%2E/status").size(), 1u);

  auto scanned = run(c.qr_scan("tok", "q1"));
  ASSERT_TRUE(scanned) << scanned.error();
  const auto scan = last("/v1/auth/qr/q1/scan");
  EXPECT_EQ(scan["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(scan["body"], "");
  once("/v1/auth/qr/q1/scan", {{"body", ""}}, "POST");
  const auto empty = error_of(run(c.qr_scan("tok", "q1")));
  EXPECT_TRUE(empty.starts_with("EOF while parsing")) << empty;
  once("/v1/auth/qr/q1/scan", {{"status", 410}, {"json", {{"error", "expired"}}}}, "POST");
  EXPECT_EQ(error_of(run(c.qr_scan("tok", "q1"))), "qr_scan_410: expired");
}

TEST_F(CallsTest, Feedback) {
  constexpr const char* kSubmit = "/v1/feedback/submit";
  constexpr const char* kLookup = "/v1/feedback/lookup";
  auto c = client();
  CloudFeedbackSubmitRequest payload;
  payload.product = "wevi-remote";
  payload.description = "it works";
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> header;
  };
  const Case cases[] = {{std::nullopt, std::nullopt}, {"   ", std::nullopt}, {" tok ", "Bearer tok"}};
  for (const auto& k : cases) {
    auto got = run(c.submit_feedback(k.token ? std::optional<std::string_view>(*k.token) : std::nullopt, payload));
    ASSERT_TRUE(got) << got.error();
    const auto headers = last(kSubmit)["headers"];
    EXPECT_EQ(headers.contains("authorization"), k.header.has_value());
    if (k.header) {
      EXPECT_EQ(headers["authorization"], *k.header);
    }
  }
  once(kSubmit, {{"body", "nope"}}, "POST");
  EXPECT_TRUE(
      error_of(run(c.submit_feedback(std::nullopt, payload))).starts_with("invalid feedback submit response: "));
  once(kSubmit, {{"status", 404}}, "POST");
  EXPECT_EQ(error_of(run(c.submit_feedback(std::nullopt, payload))), "HTTP 404 Not Found");

  auto none = run(c.lookup_feedback_tickets({}));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(last(kLookup)["body"], R"({"tickets":[]})");
  once(kLookup, {{"json", {{"items", nlohmann::json::array()}, {"other", 1}}}}, "POST");
  EXPECT_TRUE(run(c.lookup_feedback_tickets({{"fb-1", "lt-1"}})));
  once(kLookup, {{"json", nlohmann::json::array({nlohmann::json::object()})}}, "POST");
  EXPECT_TRUE(error_of(run(c.lookup_feedback_tickets({}))).starts_with("invalid feedback lookup json: "));
  once(kLookup, {{"status", 500}, {"json", {{"error", "busy"}}}}, "POST");
  EXPECT_EQ(error_of(run(c.lookup_feedback_tickets({}))), "busy");
}

TEST_F(CallsTest, AnnouncementsAndChangeLogs) {
  constexpr const char* kNews = "/v1/public/announcements";
  auto c = client();
  auto empty = run(c.fetch_public_announcements());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(last(kNews)["query"], "product=wevi-remote");
  EXPECT_FALSE(last(kNews)["headers"].contains("authorization"));

  once(kNews, {{"json", {{"items", {{{"id", "1"}, {"slug", "s"}, {"unknown", true}}, {{"id", "2"}, {"slug", "t"}}}}}}});
  auto two = run(c.fetch_public_announcements());
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ(wevi_proto::json::write_text((*two)[0]),
            R"({"id":"1","slug":"s","kind":"","product_scope":"","title_zh":"","title_en":"","summary_zh":"",)"
            R"("summary_en":"","body_text_zh":"","body_text_en":"","body_html_zh":"","body_html_en":"",)"
            R"("poster_image_url":"","target_url":"","canonical_web_url":"","popup_on_launch":false,"pinned":false,)"
            R"("published_at_ms":0,"published_date":""})");
  EXPECT_EQ((*two)[1].id, "2");

  for (const nlohmann::json& items : {nlohmann::json{{{"slug", "s"}}}, nlohmann::json{{{"id", "1"}}},
                                      nlohmann::json{{{"id", "1"}, {"slug", "s"}, {"target_url", nullptr}}}}) {
    SCOPED_TRACE(items.dump());
    once(kNews, {{"json", {{"items", items}}}});
    EXPECT_TRUE(error_of(run(c.fetch_public_announcements())).starts_with("解析官方公告失败: "));
  }
  once(kNews, {{"json", nlohmann::json::array()}});
  EXPECT_TRUE(error_of(run(c.fetch_public_announcements())).starts_with("解析官方公告失败: "));
  once(kNews, {{"status", 404}, {"json", {{"error", "hidden"}}}});
  EXPECT_EQ(error_of(run(c.fetch_public_announcements())), "官方公告服务状态 404 Not Found");

  once("/v1/public/changelogs", {{"status", 404}});
  EXPECT_EQ(error_of(run(c.fetch_public_changelogs("wevi-remote"))), "HTTP 404 Not Found");
  once("/v1/public/changelogs", {{"json", {{"items", 5}}}});
  EXPECT_TRUE(error_of(run(c.fetch_public_changelogs("wevi-remote"))).starts_with("invalid changelogs json: "));
  auto down = client(cloud_.refused_base_url());
  EXPECT_TRUE(error_of(run(down.fetch_public_announcements())).starts_with("拉取官方公告失败: "));
  EXPECT_TRUE(error_of(run(down.fetch_public_changelogs("wevi-remote"))).starts_with("fetch changelogs failed: "));
}

}  // namespace
