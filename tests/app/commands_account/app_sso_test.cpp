// Single sign-on through the real dispatcher against the test cloud, with a
// test `xdg-open` on PATH that writes down the address it was asked to open:
// the start body, the browser opened and refused, the wake-up listener's
// fixed answer and its end, the polls that answer locally, the approval that
// activates the session, and the sign-in provider list.
#include <netinet/in.h>
#include <sys/socket.h>

#include "account_test.hpp"
#include "app/commands/account/wakeup_listener.hpp"
#include "proto/cloud_util/digest.hpp"
#include "support/ports.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_files.hpp"

namespace {

using namespace wevi_test::account_commands;
using wevi_test::dial_tcp;

// Everything the peer sends until it closes (or the 10 s receive limit).
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

class AppSso : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    if (HasFatalFailure()) return;
    const auto opener = bin_.path() / "xdg-open";
    write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + opened_file().string() + "\"\n");
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    path_.set("PATH", bin_.path().string() + ":" + std::getenv("PATH"));
  }
  std::filesystem::path opened_file() const { return bin_.path() / "opened.txt"; }
  std::vector<std::string> opened() {
    std::vector<std::string> lines;
    std::istringstream in(read_file(opened_file()).value_or(""));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  json start_reply(const std::string& ticket, std::uint64_t expires_at_ms = 0) {
    if (expires_at_ms == 0) expires_at_ms = wevi_zivara::cloud::now_epoch_ms() + 600'000;
    return {
        {"ticket_id", ticket},
        {"verification_code", "VC-" + ticket},
        {"authorize_url", cloud.base_url() + "/authorize?ticket=" + ticket},
        {"control_origin", cloud.base_url()},
        {"expires_at_ms", expires_at_ms},
        {"oauth_providers", json::array({{{"provider_code", "gh"}, {"display_name", "GitHub"}, {"icon_url", ""}}})}};
  }
  // A started flow's view.
  json start(const std::string& ticket, json args = json::object(), std::uint64_t expires_at_ms = 0) {
    EXPECT_TRUE(cloud.reply("/v1/auth/app-sso/start",
                            {{"method", "POST"}, {"json", start_reply(ticket, expires_at_ms)}, {"times", 1}}));
    if (!args.contains("cloudUrl")) args["cloudUrl"] = cloud.base_url();
    return ok(stage.call("start_control_app_sso_login", args));
  }
  json poll(const std::string& ticket) { return ok(stage.call("poll_control_app_sso_login", {{"ticketId", ticket}})); }
  json last_start_body() {
    const auto reqs = cloud.requests_for("/v1/auth/app-sso/start");
    return reqs.empty() ? json() : json::parse(std::string(reqs.back().at("body")));
  }
  std::uint16_t wakeup_port() { return last_start_body().value("loopback_port", std::uint16_t{0}); }
  std::string poll_path(const std::string& ticket) { return "/v1/auth/app-sso/" + ticket + "/poll"; }

  wevi_test::TempDir bin_;
  wevi_test::ScopedEnv path_;
};

TEST_F(AppSso, StartAsksForATicketAndOpensTheBrowser) {
  const json view = start("t1", {{"providerHint", "  gh "}});
  EXPECT_EQ(view.at("ticket_id"), "t1");
  EXPECT_EQ(view.at("status"), "pending");
  EXPECT_EQ(view.at("approved_email"), nullptr);
  EXPECT_EQ(view.at("session"), nullptr);
  EXPECT_EQ(view.at("trust_mode"), "trusted");
  EXPECT_EQ(view.at("idle_timeout_mins"), 30);
  EXPECT_EQ(view.at("oauth_providers").size(), 1u);
  ASSERT_TRUE(wevi_test::wait_until([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{cloud.base_url() + "/authorize?ticket=t1"}) << "one argument";

  const auto reqs = cloud.requests_for("/v1/auth/app-sso/start");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string text = reqs[0].at("body");
  const json body = json::parse(text);
  EXPECT_EQ(body.at("product"), "wevi-remote");
  EXPECT_EQ(body.at("device_id"), stage.state().device_id);
  EXPECT_EQ(body.at("public_key_hex"), stage.state().host_pubkey_hex);
  EXPECT_EQ(body.at("os_platform"), "linux");
  EXPECT_EQ(body.at("provider_hint"), "gh");
  EXPECT_EQ(body.at("code_challenge_sha256").get<std::string>().size(), 64u);
  EXPECT_EQ(text.find("\"product\""), 1u);
  EXPECT_LT(text.find("\"public_key_hex\""), text.find("\"provider_hint\""));
  EXPECT_LT(text.find("\"provider_hint\""), text.find("\"loopback_port\""));
  EXPECT_FALSE(reqs[0].at("headers").contains("authorization"));
  EXPECT_EQ(text.find("code_verifier"), std::string::npos) << "only the digest goes with the start";

  // The poll carries the verifier whose digest the start sent.
  ASSERT_TRUE(cloud.reply(poll_path("t1"), {{"method", "POST"}, {"json", {{"status", "pending"}}}, {"times", 1}}));
  EXPECT_EQ(poll(" t1 ").at("ticket_id"), " t1 ") << "the ticket as passed";
  const auto polls = cloud.requests_for(poll_path("t1"));
  ASSERT_EQ(polls.size(), 1u);
  const json poll_body = json::parse(std::string(polls[0].at("body")));
  EXPECT_EQ(wevi_proto::cloud::sha256_hex_str(poll_body.at("code_verifier").get<std::string>()),
            body.at("code_challenge_sha256").get<std::string>());
  EXPECT_EQ(poll_body.at("device_id"), stage.state().device_id);

  (void)start("t2", {{"providerHint", "   "}});
  EXPECT_FALSE(last_start_body().contains("provider_hint")) << "a blank hint is left out";
}

TEST_F(AppSso, WakeupListenerAnswersAnyConnectionAndEndsWithItsFlow) {
  (void)start("t1");
  const std::uint16_t port = wakeup_port();
  ASSERT_NE(port, 0);
  // A bare connection that sends nothing: the fixed answer within the 2 s read limit.
  const auto began = std::chrono::steady_clock::now();
  int fd = dial_tcp(port);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(read_all(fd), commands::kWakeupAnswer);
  ::close(fd);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(6));
  EXPECT_TRUE(wevi_test::wait_until([&] { return focused.load() == 1; })) << "the window brought forward";
  // Any method and path.
  fd = dial_tcp(port);
  ASSERT_GE(fd, 0);
  const std::string req = "DELETE /anything HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(read_all(fd), commands::kWakeupAnswer);
  ::close(fd);

  // A second start ends the first flow and its listener; its ticket now reads as expired.
  const json second = start("t2");
  EXPECT_TRUE(wevi_test::wait_until([&] { return dial_tcp(port) < 0; })) << "the first listener closed";
  EXPECT_NE(wakeup_port(), port);
  const json first = poll("t1");
  EXPECT_EQ(first.at("status"), "expired");
  EXPECT_EQ(first.at("verification_code"), "VC-t2") << "the live flow's values";
  EXPECT_EQ(first.at("oauth_providers"), json::array());
  EXPECT_TRUE(cloud.requests_for(poll_path("t1")).empty());
  ASSERT_TRUE(cloud.reply(poll_path("t2"), {{"method", "POST"}, {"json", {{"status", "pending"}}}, {"times", 1}}));
  EXPECT_EQ(poll("t2").at("status"), "pending") << "the live flow stays";

  // Cancelled: the listener ends, the poll answers locally.
  const std::uint16_t second_port = wakeup_port();
  EXPECT_EQ(ok(stage.call("cancel_control_app_sso_login", json::object())), json());
  EXPECT_TRUE(wevi_test::wait_until([&] { return dial_tcp(second_port) < 0; }));
  const json none = poll("t2");
  EXPECT_EQ(none.at("status"), "cancelled");
  EXPECT_EQ(none.at("verification_code"), "");
  EXPECT_EQ(none.at("expires_at_ms"), 0);
  (void)second;
}

TEST_F(AppSso, AtMostSixteenConnectionsAreHeld) {
  (void)start("t1");
  const std::uint16_t port = wakeup_port();
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(dial_tcp(port));
  // The first sixteen wait for their read limit; the others are closed at once.
  std::size_t closed_at_once = 0;
  for (std::size_t i = commands::kWakeupMaxConnections; i < idle.size(); ++i) {
    timeval quick{1, 0};
    ::setsockopt(idle[i], SOL_SOCKET, SO_RCVTIMEO, &quick, sizeof quick);
    char b;
    if (::recv(idle[i], &b, 1, 0) == 0) ++closed_at_once;
  }
  EXPECT_EQ(closed_at_once, idle.size() - commands::kWakeupMaxConnections);
  for (std::size_t i = 0; i < commands::kWakeupMaxConnections; ++i)
    EXPECT_EQ(read_all(idle[i]), commands::kWakeupAnswer);
  for (int fd : idle) ::close(fd);
  // Once they are answered, the next is served at once.
  const int next = dial_tcp(port);
  const std::string req = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(next, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(next), commands::kWakeupAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500));
  ::close(next);
}

TEST_F(AppSso, BrowserThatCannotOpenLeavesNoFlow) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not a web address", [] {}, "file:///etc/passwd", "仅支持打开 http/https 链接"},
      {"no opener on PATH", [this] { path_.set("PATH", (bin_.path() / "none").string()); },
       cloud.base_url() + "/authorize", "无法打开浏览器: "},
  };
  for (const auto& c : cases) {
    c.arrange();
    json reply = start_reply("t-" + c.what);
    reply["authorize_url"] = c.url;
    ASSERT_TRUE(cloud.reply("/v1/auth/app-sso/start", {{"method", "POST"}, {"json", reply}, {"times", 1}}));
    const std::string error = error_of(stage.call("start_control_app_sso_login", {{"cloudUrl", cloud.base_url()}}));
    EXPECT_EQ(error.find(c.error), 0u) << c.what << ": " << error;
    const std::uint16_t port = wakeup_port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(wevi_test::wait_until([&] { return dial_tcp(port) < 0; })) << c.what << ": the listener ended";
    EXPECT_EQ(poll("t-" + c.what).at("status"), "cancelled") << c.what << ": no flow";
  }
  EXPECT_TRUE(opened().empty());
}

TEST_F(AppSso, StartFailuresOfTheCloud) {
  ASSERT_TRUE(cloud.reply("/v1/auth/app-sso/start",
                          {{"method", "POST"}, {"status", 409}, {"json", {{"error", "busy"}}}, {"times", 1}}));
  EXPECT_EQ(error_of(stage.call("start_control_app_sso_login", {{"cloudUrl", cloud.base_url()}})),
            "app_sso_start_409: busy");
  ASSERT_TRUE(cloud.reply("/v1/auth/app-sso/start", {{"method", "POST"}, {"body", "{}"}, {"times", 1}}));
  EXPECT_EQ(error_of(stage.call("start_control_app_sso_login", {{"cloudUrl", cloud.base_url()}}))
                .find("invalid App SSO start JSON: "),
            0u);
  EXPECT_EQ(error_of(stage.call("start_control_app_sso_login", {{"cloudUrl", cloud.refused_base_url()}}))
                .find("App SSO start failed: "),
            0u);
  EXPECT_EQ(poll("x").at("status"), "cancelled");
}

TEST_F(AppSso, PollOutcomes) {
  // Expired by the local clock: answered without the cloud, the flow taken out.
  (void)start("old", json::object(), wevi_zivara::cloud::now_epoch_ms() - 1);
  json v = poll("old");
  EXPECT_EQ(v.at("status"), "expired");
  EXPECT_EQ(v.at("verification_code"), "VC-old");
  EXPECT_EQ(poll("old").at("status"), "cancelled");
  EXPECT_TRUE(cloud.requests_for(poll_path("old")).empty());

  (void)start("t1");
  // The cloud's failure keeps the flow; any other status passes unchanged.
  ASSERT_TRUE(cloud.reply(poll_path("t1"),
                          {{"method", "POST"}, {"status", 404}, {"json", {{"error", "no ticket"}}}, {"times", 1}}));
  EXPECT_EQ(error_of(stage.call("poll_control_app_sso_login", {{"ticketId", "t1"}})), "app_sso_poll_404: no ticket");
  ASSERT_TRUE(cloud.reply(poll_path("t1"), {{"method", "POST"}, {"json", {{"status", "scanned"}}}, {"times", 1}}));
  EXPECT_EQ(poll("t1").at("status"), "scanned");
  ASSERT_TRUE(cloud.reply(poll_path("t1"), {{"method", "POST"}, {"json", {{"status", "approved"}}}, {"times", 1}}));
  v = poll("t1");
  EXPECT_EQ(v.at("status"), "approved");
  EXPECT_EQ(v.at("session"), nullptr) << "no login, no session";
  EXPECT_FALSE(account().signed_in);
  ASSERT_TRUE(cloud.reply(poll_path("t1"), {{"method", "POST"}, {"json", {{"status", "cancelled"}}}, {"times", 1}}));
  EXPECT_EQ(poll("t1").at("status"), "cancelled");
  EXPECT_EQ(cloud.requests_for(poll_path("t1")).size(), 4u);
  EXPECT_EQ(poll("t1").at("status"), "cancelled") << "the flow is gone: no request";
  EXPECT_EQ(cloud.requests_for(poll_path("t1")).size(), 4u);
}

TEST_F(AppSso, ApprovalActivatesTheSession) {
  struct Case {
    std::uint32_t idle;
    std::string trust;
    std::uint32_t stored;
  };
  const std::vector<Case> cases = {{0, "temporary", 5}, {1000, "temporary", 720}, {45, "trusted", 30}};
  for (const auto& c : cases) {
    const std::string ticket = "ok-" + std::to_string(c.idle);
    (void)start(ticket);
    const int focused_before = focused.load();
    ASSERT_TRUE(cloud.reply(poll_path(ticket), {{"method", "POST"},
                                                {"json",
                                                 {{"status", "approved"},
                                                  {"approved_email", "boss@example.test"},
                                                  {"approved_name", "Boss"},
                                                  {"trust_mode", c.trust},
                                                  {"idle_timeout_mins", c.idle},
                                                  {"login", login_reply("user-sso")}}},
                                                {"times", 1}}));
    const json v = poll(ticket);
    EXPECT_EQ(v.at("status"), "approved");
    EXPECT_EQ(v.at("idle_timeout_mins"), c.idle) << "as the cloud sent it";
    EXPECT_EQ(v.at("trust_mode"), c.trust);
    EXPECT_EQ(v.at("approved_name"), "Boss");
    ASSERT_TRUE(v.at("session").is_object());
    EXPECT_EQ(v.at("session").at("signed_in"), true);
    EXPECT_EQ(v.at("session").at("cloud_url"), cloud.base_url());
    EXPECT_EQ(v.at("session").at("trust_mode"), c.trust);
    if (c.trust == "temporary") EXPECT_EQ(v.at("session").at("temp_idle_timeout_mins"), c.stored);
    EXPECT_EQ(data_file("cloud_session.json").has_value(), c.trust == "trusted");
    EXPECT_EQ(stage.state().agent_host->bound_account_user_id(), "user-sso");
    EXPECT_GT(focused.load(), focused_before) << "the window brought forward";
    EXPECT_EQ(poll(ticket).at("status"), "cancelled") << "the flow ended";
  }
}

TEST_F(AppSso, ProvidersOfTheControlCentre) {
  const json providers = json::array({{{"provider_code", "b"}, {"display_name", "B"}, {"icon_url", "x"}},
                                      {{"provider_code", "a"}, {"display_name", "A"}, {"icon_url", ""}}});
  ASSERT_TRUE(cloud.reply("/v1/public/oauth-providers", {{"json", providers}, {"times", 1}}));
  EXPECT_EQ(ok(stage.call("list_control_oauth_providers", {{"cloudUrl", " " + cloud.base_url() + "// "}})), providers)
      << "unchanged, in the cloud's order";
  const auto reqs = cloud.requests_for("/v1/public/oauth-providers");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].at("query"), "product=wevi-remote");
  ASSERT_TRUE(cloud.reply("/v1/public/oauth-providers", {{"status", 503}, {"body", "down"}, {"times", 1}}));
  EXPECT_EQ(error_of(stage.call("list_control_oauth_providers", {{"cloudUrl", cloud.base_url()}})),
            "oauth providers status 503 Service Unavailable");

  // The bases: given, else the account's, else the official one with the built-in control centre.
  const auto& state = stage.state();
  const auto given = commands::resolve_mesh_and_control_urls(state, " http://10.0.0.9:8080/ ");
  EXPECT_EQ(given.first, "http://10.0.0.9:8080");
  EXPECT_EQ(given.second, "http://10.0.0.9:8080") << "a private cloud is its own control centre";
  const auto official = commands::resolve_mesh_and_control_urls(state, "  / ");
  EXPECT_EQ(official.first, std::string(wevi_proto::cloud::BUILTIN_PUBLIC_API_BASE));
  EXPECT_EQ(official.second, std::string(wevi_proto::cloud::BUILTIN_CONTROL_API_BASE));
  (void)stage.state().account.with([](AccountSessionView& a) { a.cloud_url = "http://127.0.0.5:1//"; });
  EXPECT_EQ(commands::resolve_mesh_and_control_urls(state, std::nullopt).first, "http://127.0.0.5:1");
}

}  // namespace
