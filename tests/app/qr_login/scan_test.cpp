// The scanning side through the real dispatcher: the sign-in it needs, the
// cloud notice that goes only to the account's own cloud, the LAN notices to
// listeners that record what they accept, and the phone-only confirm.
#include "qr_test.hpp"

namespace {

using namespace wevi_test::qr;

const std::string k204 = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";

class QrScan : public QrTest {
 protected:
  void sign_in(bool with_token = true) {
    ASSERT_TRUE(stage.state().account.with([&](wevi_zivara_app_lib::AccountSessionView& a) {
      a.signed_in = true;
      a.email = "phone@example.test";
      a.display_name = "Phone User";
      a.cloud_url = cloud.base_url();
      if (with_token) a.access_token = "bearer-of-phone";
    }));
  }
  static std::string link(const std::vector<std::string>& lan, std::string n = "N0", std::string cid = "",
                          std::string cloud_url = "") {
    std::string joined;
    for (const auto& a : lan) joined += (joined.empty() ? "" : ",") + a;
    return "weviremote://qrlogin?v=1&id=wqr_abc&n=" + n +
           "&dev=desk-1&name=Desk&os=linux&pk=&lan=" + wevi_proto::url::percent_encode(joined) + "&cid=" + cid +
           "&cloud=" + wevi_proto::url::percent_encode(cloud_url);
  }
  ConnectStage::Answer scan(const std::string& text) { return stage.call("scan_qr_login_uri", {{"qrUri", text}}); }
};

TEST_F(QrScan, NeedsASignedInAccountAndSendsNothingBefore) {
  RecordingListener desk(k204);
  EXPECT_EQ(error_of(scan(link({desk.addr()}))), "请先在手机端登录 Wevi 账号后再扫码授权电脑登录");
  EXPECT_EQ(error_of(scan("not a link")), "无效的 Wevi 远程登录二维码");
  EXPECT_EQ(desk.accepted(), 0);
  sign_in();
  EXPECT_EQ(error_of(scan("qrlogin?id=A")), "二维码缺少目标设备标识");
  EXPECT_EQ(desk.accepted(), 0);
}

TEST_F(QrScan, TheNoticeTellsTheFirstAcceptingDesktopWhoScanned) {
  sign_in();
  RecordingListener bare_200("HTTP/1.1 200");
  RecordingListener accepts(k204);
  RecordingListener never_asked(k204);
  const std::string text = link({bare_200.addr(), accepts.addr(), never_asked.addr()});
  const json info = ok(scan("  " + text + "  "));
  EXPECT_EQ(info,
            json::parse(R"({"qr_uri":")" + text + R"(","qr_id":"wqr_abc","desktop_device_id":"desk-1",)" +
                        R"("desktop_name":"Desk","os_platform":"linux","lan_addrs":[")" + bare_200.addr() + R"(",")" +
                        accepts.addr() + R"(",")" + never_asked.addr() + R"("],"cloud_qr_id":null,"cloud_url":")" +
                        std::string(wevi_zivara_app_lib::commands::official_cloud_api_base()) + "\"}"));
  EXPECT_EQ(bare_200.accepted(), 1);
  EXPECT_EQ(accepts.accepted(), 1);
  EXPECT_EQ(never_asked.accepted(), 0);
  const std::string body =
      R"({"id":"wqr_abc","nonce":"N0","scanner_email":"phone@example.test","scanner_name":"Phone User"})";
  ASSERT_EQ(accepts.requests().size(), 1u);
  EXPECT_EQ(accepts.requests()[0], "POST /qr/scan HTTP/1.1\r\nHost: " + accepts.addr() +
                                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // No cloud id in the link: no cloud notice.
  EXPECT_TRUE(cloud.requests_for("/v1/auth/qr/").empty());
}

TEST_F(QrScan, RepliesThatDoNotAcceptMoveOnToTheNextAddress) {
  sign_in();
  RecordingListener conflict("HTTP/1.1 409 Conflict\r\n\r\n");
  RecordingListener partial("HTTP/1.1 20");
  RecordingListener silent("");
  RecordingListener fourth(k204);
  (void)ok(scan(link({conflict.addr(), partial.addr(), silent.addr(), fourth.addr()})));
  EXPECT_EQ(conflict.accepted(), 1);
  EXPECT_EQ(partial.accepted(), 1);
  EXPECT_EQ(silent.accepted(), 1);
  // Only the first three entries are tried.
  EXPECT_EQ(fourth.accepted(), 0);
}

TEST_F(QrScan, NoNonceNoNameLookupNoLanNotice) {
  sign_in();
  RecordingListener desk(k204);
  (void)ok(scan(link({desk.addr()}, "")));
  (void)ok(scan("qrlogin?id=A&dev=B&lan=" + desk.addr()));
  // A name is not looked up: only IP literals are dialled.
  (void)ok(scan(link({"localhost:" + std::to_string(desk.port())})));
  EXPECT_EQ(desk.accepted(), 0);
}

TEST_F(QrScan, TheBearerGoesOnlyToTheAccountsOwnCloud) {
  sign_in();
  wevi_test::CloudFixture named_by_link;
  ASSERT_TRUE(named_by_link.started());
  const json info = ok(scan(link({}, "N0", "cq-1", named_by_link.base_url())));
  EXPECT_EQ(info.at("cloud_qr_id"), "cq-1");
  EXPECT_EQ(info.at("cloud_url"), named_by_link.base_url());
  const auto sent = cloud.requests_for("/v1/auth/qr/cq-1/scan");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].at("method"), "POST");
  EXPECT_EQ(sent[0].at("headers").value("authorization", ""), "Bearer bearer-of-phone");
  for (const auto& r : named_by_link.requests_for())
    EXPECT_FALSE(r.at("headers").contains("authorization")) << r.dump();
  EXPECT_TRUE(named_by_link.requests_for("/v1/auth/qr/cq-1/scan").empty());
}

TEST_F(QrScan, WithoutATokenNoCloudNoticeAndAStalledCloudIsCutShort) {
  sign_in(false);
  (void)ok(scan(link({}, "N0", "cq-2")));
  EXPECT_TRUE(cloud.requests_for("/v1/auth/qr/cq-2/scan").empty());
  sign_in();
  ASSERT_TRUE(cloud.reply("/v1/auth/qr/cq-3/scan", {{"method", "POST"}, {"mode", "never"}}));
  RecordingListener desk(k204);
  const auto began = std::chrono::steady_clock::now();
  (void)ok(scan(link({desk.addr()}, "N0", "cq-3")));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(1500 + 900 + 1500));
  EXPECT_EQ(desk.accepted(), 1);
}

TEST_F(QrScan, ConfirmIsLeftToThePhoneAndOpensNoConnection) {
  sign_in();
  RecordingListener desk(k204);
  for (const std::string& text : {link({desk.addr()}, "N0", "cq-4"), std::string(), std::string("junk")})
    for (const char* trust : {"trusted", "temporary"})
      EXPECT_EQ(error_of(stage.call("confirm_qr_login_uri",
                                    {{"qrUri", text}, {"trustMode", trust}, {"idleTimeoutMins", 30}})),
                "仅允许使用手机端扫码授权电脑登录");
  // The idle time-out left out, null, 0 or the largest, and a trust mode of no known name: passed on as
  // they are, and the answer is the same refusal.
  for (const json& idle : {json(), json(0), json(4294967295u)})
    for (const char* trust : {"trusted", "forever"}) {
      json args = {{"qrUri", link({desk.addr()}, "N0", "cq-4")}, {"trustMode", trust}};
      if (!idle.is_null() || trust[0] == 't') args["idleTimeoutMins"] = idle;
      EXPECT_EQ(error_of(stage.call("confirm_qr_login_uri", args)), "仅允许使用手机端扫码授权电脑登录") << args.dump();
    }
  EXPECT_EQ(desk.accepted(), 0);
  EXPECT_TRUE(cloud.requests_for("/v1/auth/qr/cq-4/scan").empty());
}

}  // namespace
