// The desktop's QR sign-in through the real dispatcher: the start's view and
// link (drawn and read back by zbarimg), LAN scan and confirm recorded by the
// listener and adopted once by the poll, forged and replayed confirms
// refused, the cloud path on the test cloud, the scanner's name shown without
// direction controls, and the limits on a cloud that never answers.
#include "qr_test.hpp"

#include "app/commands/connect/cloud_lease.hpp"
#include "app/qr_login/desktop.hpp"

namespace {

using namespace wevi_test::qr;
using Clock = std::chrono::steady_clock;

class QrDesktop : public QrTest {};

TEST_F(QrDesktop, StartAnswersPendingWithTheLinkAZbarReaderReadsBack) {
  const json view = start();
  const std::string id = view.at("qr_id");
  EXPECT_EQ(id.size(), 24u);
  EXPECT_TRUE(id.starts_with("wqr_"));
  EXPECT_EQ(view.at("status"), "pending");
  EXPECT_TRUE(view.at("scanner_email").is_null());
  EXPECT_TRUE(view.at("scanner_name").is_null());
  EXPECT_EQ(view.at("trust_mode"), "trusted");
  EXPECT_EQ(view.at("idle_timeout_mins"), 30);
  EXPECT_TRUE(view.at("session").is_null());
  const auto now = wevi_zivara::cloud::now_epoch_ms();
  EXPECT_GT(view.at("expires_at_ms").get<std::uint64_t>(), now + 170'000);
  EXPECT_LE(view.at("expires_at_ms").get<std::uint64_t>(), now + 180'000);

  const std::string uri = view.at("qr_uri");
  EXPECT_TRUE(uri.starts_with("weviremote://qrlogin?v=1&id=" + id + "&n="));
  const auto v = link_values(uri);
  EXPECT_EQ(v.at("n").size(), 32u);
  EXPECT_EQ(v.at("dev"), stage.state().device_id);
  EXPECT_EQ(v.at("os"), "linux");
  EXPECT_EQ(v.at("pk"), stage.state().host_pubkey_hex);
  EXPECT_EQ(v.at("lan"), "127.0.0.1:" + std::to_string(port_of(view)));
  EXPECT_TRUE(v.at("cid").starts_with("qr-"));
  EXPECT_EQ(v.at("cloud"), cloud.base_url());

  const auto created = cloud.requests_for("/v1/auth/qr/create");
  ASSERT_EQ(created.size(), 1u);
  const json body = json::parse(created[0].at("body").get<std::string>());
  EXPECT_EQ(body.dump(),
            json::parse(R"({"device_id":")" + stage.state().device_id + R"(","device_name":")" + v.at("name") +
                        R"(","os_platform":"linux","node_kind":"linux_desktop",)" +
                        R"("apk_flavor":"full","public_key_hex":")" + stage.state().host_pubkey_hex + "\"}")
                .dump());
  EXPECT_EQ(qr_round_trip(uri), uri);
}

TEST_F(QrDesktop, CloudBaseIsTrimmedOfBlanksAndTrailingSlashes) {
  const json view = start({{"cloudUrl", "  " + cloud.base_url() + "//  "}});
  EXPECT_EQ(link_values(view.at("qr_uri")).at("cloud"), cloud.base_url());
  for (const char* blank : {"", "   "})
    EXPECT_EQ(ql::resolve_qr_cloud_base(std::string(blank)), wevi_zivara_app_lib::commands::official_cloud_api_base());
  EXPECT_EQ(ql::resolve_qr_cloud_base(std::nullopt), wevi_zivara_app_lib::commands::official_cloud_api_base());
}

TEST_F(QrDesktop, LanScanThenConfirmIsAdoptedByTheNextPollOnce) {
  const json view = start();
  const std::string id = view.at("qr_id");
  const auto port = port_of(view);
  EXPECT_EQ(http_exchange(port, post("/qr/scan", scan_body(view).dump())), reply_text(200, "OK", R"({"ok":true})"));
  json p = poll(id);
  EXPECT_EQ(p.at("status"), "scanned");
  EXPECT_EQ(p.at("scanner_email"), "phone@example.test");
  EXPECT_EQ(p.at("scanner_name"), "Phone");
  // A second scan keeps the first scanner.
  EXPECT_EQ(http_exchange(port, post("/qr/scan", scan_body(view, "other@example.test").dump())),
            reply_text(200, "OK", R"({"ok":true})"));
  EXPECT_EQ(poll(id).at("scanner_email"), "phone@example.test");

  EXPECT_EQ(http_exchange(port, post("/qr/confirm", confirm_body(view, login_for(), "temporary", 1000).dump())),
            reply_text(200, "OK", R"({"ok":true})"));
  p = poll(id);
  EXPECT_EQ(p.at("status"), "confirmed");
  EXPECT_EQ(p.at("trust_mode"), "temporary");
  EXPECT_EQ(p.at("idle_timeout_mins"), 720);
  ASSERT_TRUE(p.at("session").is_object());
  EXPECT_EQ(p.at("session").at("signed_in"), true);
  EXPECT_EQ(p.at("session").at("email"), "phone@example.test");
  EXPECT_EQ(p.at("session").at("cloud_url"), cloud.base_url());
  EXPECT_FALSE(p.at("session").contains("access_token"));
  EXPECT_FALSE(p.at("session").contains("refresh_token"));
  EXPECT_TRUE(account().signed_in);
  EXPECT_EQ(account().trust_mode, "temporary");
  EXPECT_EQ(account().temp_idle_timeout_mins, 720u);
  const json again = poll(id);
  EXPECT_EQ(again.at("status"), "expired");
  EXPECT_EQ(again.at("qr_uri"), "");
  EXPECT_EQ(again.at("expires_at_ms"), 0);
  // Its listener is gone.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (wevi_test::loopback_tcp_connects(port) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(wevi_test::loopback_tcp_connects(port));
}

TEST_F(QrDesktop, IdleMinutesOfAConfirmAreClampedAndTheLastConfirmWins) {
  const struct {
    int given;
    int stored;
  } cases[] = {{0, 5}, {1000, 720}, {30, 30}};
  for (const auto& c : cases) {
    const json view = start();
    const auto port = port_of(view);
    // No scan first: a confirm alone is taken; the second one replaces the first.
    EXPECT_EQ(http_exchange(port, post("/qr/confirm", confirm_body(view, login_for(), "trusted", 100).dump())),
              reply_text(200, "OK", R"({"ok":true})"));
    EXPECT_EQ(http_exchange(port, post("/qr/confirm", confirm_body(view, login_for(), "trusted", c.given).dump())),
              reply_text(200, "OK", R"({"ok":true})"));
    const json p = poll(view.at("qr_id"));
    EXPECT_EQ(p.at("status"), "confirmed") << c.given;
    EXPECT_EQ(p.at("idle_timeout_mins"), c.stored) << c.given;
  }
}

TEST_F(QrDesktop, ForgedAndReplayedConfirmsAreRefusedAndSignNothingIn) {
  const json first = start();
  const json view = start();
  const auto port = port_of(view);
  // A lease made by another authority key.
  wevi_test::CloudFixture other;
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(other.script({{"cmd", "sign_lease"},
                            {"public_key_hex", stage.state().host_pubkey_hex},
                            {"user_id", "user-qr"},
                            {"device_id", stage.state().device_id}}));
  json foreign = login_for();
  foreign["lease"] = other.last_ack()["lease"];

  const struct {
    const char* name;
    json body;
    int code;
    const char* reason;
    const char* reply;
  } cases[] = {
      {"signed by another key", confirm_body(view, foreign), 401, "Unauthorized", R"({"error":"invalid qr login"})"},
      {"another device id", confirm_body(view, login_for("wcremote-other")), 401, "Unauthorized",
       R"({"error":"invalid qr login"})"},
      {"another host key", confirm_body(view, login_for("", std::string(64, 'e'))), 401, "Unauthorized",
       R"({"error":"invalid qr login"})"},
      {"expired lease", confirm_body(view, login_for("", "", true)), 401, "Unauthorized",
       R"({"error":"invalid qr login"})"},
      {"an earlier challenge's body", confirm_body(first, login_for()), 401, "Unauthorized",
       R"({"error":"invalid qr nonce"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_exchange(port, post("/qr/confirm", c.body.dump())), reply_text(c.code, c.reason, c.reply)) << c.name;
    const json p = poll(view.at("qr_id"));
    EXPECT_EQ(p.at("status"), "pending") << c.name;
    EXPECT_TRUE(p.at("session").is_null()) << c.name;
    EXPECT_FALSE(account().signed_in) << c.name;
  }

  // A replay after the poll adopted the login finds no challenge.
  const std::string good = confirm_body(view, login_for()).dump();
  ASSERT_EQ(http_exchange(port, post("/qr/confirm", good)), reply_text(200, "OK", R"({"ok":true})"));
  // Held back: the listener stays up while its slot is emptied by hand.
  auto held = stage.state().desktop_qr_challenge->with([](ql::ChallengePtr& c) { return std::exchange(c, nullptr); });
  ASSERT_TRUE(held && *held);
  auto [tx, rx] = wevi_zivara::rt::make_watch(false);
  (void)rx;
  std::swap((*held)->stop_signal, tx);  // keep its listener running
  EXPECT_EQ(http_exchange(port, post("/qr/confirm", good)),
            reply_text(400, "Bad Request", R"({"error":"qr expired"})"));
}

TEST_F(QrDesktop, APollAfterASecondStartSaysExpiredWithTheNewLink) {
  const json first = start();
  const json second = start();
  const json p = poll(first.at("qr_id"));
  EXPECT_EQ(p.at("status"), "expired");
  EXPECT_EQ(p.at("qr_id"), first.at("qr_id"));
  EXPECT_EQ(p.at("qr_uri"), second.at("qr_uri"));
  EXPECT_EQ(p.at("expires_at_ms"), second.at("expires_at_ms"));
  // The first listener stops.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (wevi_test::loopback_tcp_connects(port_of(first)) && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(wevi_test::loopback_tcp_connects(port_of(first)));
  EXPECT_EQ(poll(second.at("qr_id")).at("status"), "pending");
}

// Who scanned, as the window's status line shows it, whether a phone on the LAN or the
// cloud told it: no direction mark, override or isolate is left to reverse the line.
TEST_F(QrDesktop, ScannerNamesAreShownWithoutDirectionControls) {
  const std::string name = "Phone\u202Etxt.exe\u2066x\u2069\u200F";
  const std::string email = "\u202Dphone@example.test\u061C";
  {
    const json view = start();
    json body = scan_body(view, email);
    body["scanner_name"] = name;
    EXPECT_EQ(http_exchange(port_of(view), post("/qr/scan", body.dump())), reply_text(200, "OK", R"({"ok":true})"));
    const json p = poll(view.at("qr_id"));
    EXPECT_EQ(p.at("status"), "scanned");
    EXPECT_EQ(p.at("scanner_name"), "Phonetxt.exex");
    EXPECT_EQ(p.at("scanner_email"), "phone@example.test");
  }
  const json view = start();
  const std::string cid = link_values(view.at("qr_uri")).at("cid");
  ASSERT_TRUE(
      cloud.reply("/v1/auth/qr/" + cid + "/status",
                  {{"json", {{"status", "scanned"}, {"scanner_email", email}, {"scanner_name", name}}}, {"times", 1}}));
  const json p = poll(view.at("qr_id"));
  EXPECT_EQ(p.at("status"), "scanned");
  EXPECT_EQ(p.at("scanner_name"), "Phonetxt.exex");
  EXPECT_EQ(p.at("scanner_email"), "phone@example.test");
}

TEST_F(QrDesktop, CloudScanAndConfirmAreAdoptedFromTheCloudStatus) {
  const json view = start();
  const std::string id = view.at("qr_id");
  const std::string cid = link_values(view.at("qr_uri")).at("cid");
  const std::string status_path = "/v1/auth/qr/" + cid + "/status";
  ASSERT_TRUE(cloud.reply(
      status_path,
      {{"json", {{"status", "scanned"}, {"scanner_email", "c@example.test"}, {"scanner_name", "Cloud Phone"}}},
       {"times", 1}}));
  json p = poll(id);
  EXPECT_EQ(p.at("status"), "scanned");
  EXPECT_EQ(p.at("scanner_email"), "c@example.test");
  // A "confirmed" without a login changes nothing.
  ASSERT_TRUE(cloud.reply(status_path, {{"json", {{"status", "confirmed"}}}, {"times", 1}}));
  p = poll(id);
  EXPECT_EQ(p.at("status"), "scanned");
  EXPECT_TRUE(p.at("session").is_null());
  ASSERT_TRUE(cloud.reply(
      status_path,
      {{"json",
        {{"status", "confirmed"}, {"trust_mode", "temporary"}, {"idle_timeout_mins", 1}, {"login", login_for()}}},
       {"times", 1}}));
  p = poll(id);
  EXPECT_EQ(p.at("status"), "confirmed");
  EXPECT_EQ(p.at("trust_mode"), "temporary");
  EXPECT_EQ(p.at("idle_timeout_mins"), 5);
  ASSERT_TRUE(p.at("session").is_object());
  EXPECT_EQ(p.at("session").at("email"), "phone@example.test");
  EXPECT_EQ(poll(id).at("status"), "expired");
  const auto asked = cloud.requests_for(status_path);
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked[0].at("query").get<std::string>().find("secret="), std::string::npos);
}

TEST_F(QrDesktop, ALanLoginIsAdoptedWithoutAskingTheCloud) {
  const json view = start();
  const std::string cid = link_values(view.at("qr_uri")).at("cid");
  ASSERT_EQ(http_exchange(port_of(view), post("/qr/confirm", confirm_body(view, login_for()).dump())),
            reply_text(200, "OK", R"({"ok":true})"));
  EXPECT_EQ(poll(view.at("qr_id")).at("status"), "confirmed");
  EXPECT_TRUE(cloud.requests_for("/v1/auth/qr/" + cid + "/status").empty());
}

TEST_F(QrDesktop, ACreateThatNeverAnswersLeavesTheCloudOutWithinItsLimit) {
  ASSERT_TRUE(cloud.reply("/v1/auth/qr/create", {{"method", "POST"}, {"mode", "never"}}));
  const auto began = Clock::now();
  const json view = start();
  EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(4500 + 2500));
  EXPECT_EQ(link_values(view.at("qr_uri")).at("cid"), "");
  EXPECT_TRUE(view.at("qr_uri").get<std::string>().find("&cid=&cloud=") != std::string::npos);
  // Without a cloud challenge the poll asks no cloud, and a LAN confirm still signs in.
  ASSERT_EQ(http_exchange(port_of(view), post("/qr/confirm", confirm_body(view, login_for()).dump())),
            reply_text(200, "OK", R"({"ok":true})"));
  EXPECT_EQ(poll(view.at("qr_id")).at("status"), "confirmed");
  for (const auto& r : cloud.requests_for())
    EXPECT_EQ(r.at("path").get<std::string>().find("/status"), std::string::npos) << r.dump();
}

TEST_F(QrDesktop, AStalledStatusLeavesThePollToTheLocalState) {
  const json view = start();
  const std::string cid = link_values(view.at("qr_uri")).at("cid");
  ASSERT_TRUE(cloud.reply("/v1/auth/qr/" + cid + "/status", {{"mode", "never"}}));
  ASSERT_EQ(http_exchange(port_of(view), post("/qr/scan", scan_body(view).dump())),
            reply_text(200, "OK", R"({"ok":true})"));
  const auto began = Clock::now();
  const json p = poll(view.at("qr_id"));
  EXPECT_LT(Clock::now() - began, std::chrono::milliseconds(1500 + 1500));
  EXPECT_EQ(p.at("status"), "scanned");
}

class QrDesktopFourAddrs : public QrTest {
  void tune_qr(ql::QrLoginEnv& e) override {
    e.lan_ips = [](std::uint16_t port) {
      const std::string p = ":" + std::to_string(port);
      return std::vector<std::string>{"127.0.0.1" + p, "[fe80::1]" + p, "127.0.0.2" + p, "127.0.0.3" + p,
                                      "127.0.0.4" + p};
    };
    e.device_name = [] { return std::string("Lab PC"); };
  }
};

TEST_F(QrDesktopFourAddrs, TheLinkListsTheFirstThreeIpv4Addresses) {
  const json view = start();
  const std::string uri = view.at("qr_uri");
  const std::string p = std::to_string(port_of(view));
  EXPECT_NE(uri.find("&name=Lab%20PC&"), std::string::npos);
  EXPECT_NE(uri.find("&lan=127.0.0.1%3A" + p + "%2C127.0.0.2%3A" + p + "%2C127.0.0.3%3A" + p + "&"), std::string::npos);
}

// Without a held authority key the start asks the challenge's cloud; when
// that has none either, LAN confirms are refused and the cloud path works.
class QrDesktopNoKey : public QrTest {
  void tune_qr(ql::QrLoginEnv& e) override {
    e.authority_key = [] { return std::optional<std::string>(); };
  }
};

TEST_F(QrDesktopNoKey, LanConfirmsAreRefusedAndTheCloudPathStillSignsIn) {
  ASSERT_TRUE(cloud.reply("/v1/mesh/authority-pubkey", {{"status", 404}, {"json", {{"error", "none"}}}, {"times", 1}}));
  const json view = start();
  EXPECT_EQ(cloud.requests_for("/v1/mesh/authority-pubkey").size(), 1u);
  EXPECT_EQ(http_exchange(port_of(view), post("/qr/confirm", confirm_body(view, login_for()).dump())),
            reply_text(401, "Unauthorized", R"({"error":"invalid qr login"})"));
  const std::string cid = link_values(view.at("qr_uri")).at("cid");
  ASSERT_TRUE(cloud.reply("/v1/auth/qr/" + cid + "/status",
                          {{"json", {{"status", "confirmed"}, {"login", login_for()}}}, {"times", 1}}));
  EXPECT_EQ(poll(view.at("qr_id")).at("status"), "confirmed");
}

TEST_F(QrDesktopNoKey, TheKeyFetchedFromTheChallengesCloudChecksLanConfirms) {
  const json view = start();
  EXPECT_EQ(cloud.requests_for("/v1/mesh/authority-pubkey").size(), 1u);
  EXPECT_EQ(http_exchange(port_of(view), post("/qr/confirm", confirm_body(view, login_for()).dump())),
            reply_text(200, "OK", R"({"ok":true})"));
  EXPECT_EQ(poll(view.at("qr_id")).at("status"), "confirmed");
}

}  // namespace
