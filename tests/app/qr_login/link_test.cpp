// The pairing link: what the desktop writes (byte for byte, and through a QR
// image read back by zbarimg), and the scanner's lenient reading of it.
#include "qr_test.hpp"

namespace {

using namespace wevi_test::qr;

constexpr std::string_view kDefault = "https://default.cloud.test";

ql::QrLinkFields lab_pc() {
  ql::QrLinkFields f;
  f.qr_id = "wqr_0123456789abcdef0123";
  f.nonce = "00112233445566778899aabbccddeeff";
  f.device_id = "wcremote-0123456789ab";
  f.device_name = "Lab PC";
  f.public_key_hex = std::string(64, 'a');
  f.lan_addrs = {"192.168.1.20:40001", "10.0.0.5:40001"};
  f.cloud_url = "https://cloud.test";
  return f;
}

TEST(QrLink, TheDesktopWritesEveryKeyInOrderEncoded) {
  EXPECT_EQ(ql::build_qr_login_uri(lab_pc()),
            "weviremote://qrlogin?v=1&id=wqr_0123456789abcdef0123&n=00112233445566778899aabbccddeeff"
            "&dev=wcremote-0123456789ab&name=Lab%20PC&os=linux&pk=" +
                std::string(64, 'a') +
                "&lan=192.168.1.20%3A40001%2C10.0.0.5%3A40001&cid=&cloud=https%3A%2F%2Fcloud.test");
  ql::QrLinkFields none = lab_pc();
  none.lan_addrs.clear();
  none.device_name = "[a+b]";
  const std::string uri = ql::build_qr_login_uri(none);
  EXPECT_NE(uri.find("&name=%5Ba%2Bb%5D&"), std::string::npos);
  EXPECT_NE(uri.find("&lan=&cid=&cloud="), std::string::npos);
}

TEST(QrLink, TheLongestLinkSurvivesAQrImageAndReadsBackToItsFields) {
  ql::QrLinkFields f = lab_pc();
  f.device_name = "工作站-" + std::string(63 - std::string("工作站-").size(), 'x');
  ASSERT_EQ(f.device_name.size(), 63u);
  f.lan_addrs = {"192.168.100.200:65535", "10.200.200.200:65535", "172.31.255.254:65535"};
  f.cloud_qr_id = "qr-" + std::string(32, 'c');
  f.cloud_url = "https://api.cloud.example.test";
  const std::string uri = ql::build_qr_login_uri(f);
  EXPECT_EQ(qr_round_trip(uri), uri);
  const auto read = ql::parse_qr_login_uri(uri, kDefault);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->info.qr_uri, uri);
  EXPECT_EQ(read->info.qr_id, f.qr_id);
  EXPECT_EQ(read->nonce, f.nonce);
  EXPECT_EQ(read->info.desktop_device_id, f.device_id);
  EXPECT_EQ(read->info.desktop_name, f.device_name);
  EXPECT_EQ(read->info.os_platform, "linux");
  EXPECT_EQ(read->info.lan_addrs, f.lan_addrs);
  EXPECT_EQ(read->info.cloud_qr_id, f.cloud_qr_id);
  EXPECT_EQ(read->info.cloud_url, f.cloud_url);
}

TEST(QrLink, TheScannerReadsLinksLeniently) {
  struct Want {
    std::string id, dev, name = "Wevi Desktop", os = "macos";
    std::vector<std::string> lan = {};
    std::optional<std::string> cid = std::nullopt;
    std::string cloud = std::string(kDefault);
    std::string nonce = {};
  };
  const struct {
    std::string text;
    std::variant<Want, std::string> want;
  } cases[] = {
      {"  weviremote://qrlogin?v=1&id=A&dev=B \n", Want{"A", "B"}},
      {"https://web.example/x/qrlogin?id=A&dev=B", Want{"A", "B"}},
      {"id=A&dev=B", Want{"A", "B"}},
      {"??id=A&dev=B", Want{"A", "B"}},
      {"id=A", std::string(ql::kInvalidQrText)},
      {"x?id=A&dev=B", std::string(ql::kMissingQrId)},
      {"qrlogin?%69d=A&dev=B", Want{"A", "B"}},
      {"qrlogin?id=A%26B&dev=B", Want{"A&B", "B"}},
      {"qrlogin?dev=B", std::string(ql::kMissingQrId)},
      {"qrlogin?id=&dev=", std::string(ql::kMissingQrId)},
      {"qrlogin?", std::string(ql::kMissingQrId)},
      {"qrlogin?id=A", std::string(ql::kMissingQrDevice)},
      {"qrlogin?id=A&id=C&dev=B", Want{"C", "B"}},
      {"qrlogin?&&id=A&junk&dev=B", Want{"A", "B"}},
      {"qrlogin?id=A&dev=B&name=My%20PC", Want{"A", "B", "My PC"}},
      {"qrlogin?id=A&dev=B&name=My+PC", Want{"A", "B", "My PC"}},
      {"qrlogin?id=A&dev=B&name=", Want{"A", "B"}},
      {"qrlogin?id=A&dev=B&name=%20", Want{"A", "B", " "}},
      {"qrlogin?id=50%&dev=B", Want{"50%", "B"}},
      {"qrlogin?id=A&dev=B&os=windows", Want{"A", "B", "Wevi Desktop", "windows"}},
      {"qrlogin?id=A&dev=B&lan= 10.0.0.2:5000 ,,10.0.0.3:5000",
       Want{"A", "B", "Wevi Desktop", "macos", {"10.0.0.2:5000", "10.0.0.3:5000"}}},
      {"qrlogin?id=A&dev=B&cid=", Want{"A", "B"}},
      {"qrlogin?id=A&dev=B&cid=Q&cloud=https://c.test",
       Want{"A", "B", "Wevi Desktop", "macos", {}, "Q", "https://c.test"}},
      {"qrlogin?id=A&n=N1&dev=B",
       Want{"A", "B", "Wevi Desktop", "macos", {}, std::nullopt, std::string(kDefault), "N1"}},
      {"no link here", std::string(ql::kInvalidQrText)},
      {"qrlogin?id=A&dev=B&pad=" + std::string(4096, 'p'), std::string(ql::kInvalidQrText)},
  };
  for (const auto& c : cases) {
    const auto got = ql::parse_qr_login_uri(c.text, kDefault);
    if (const auto* err = std::get_if<std::string>(&c.want)) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), *err) << c.text;
      continue;
    }
    const Want& w = std::get<Want>(c.want);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    EXPECT_EQ(got->info.qr_uri, std::string(wevi_proto::unicode::trim_white_space(c.text))) << c.text;
    EXPECT_EQ(got->info.qr_id, w.id) << c.text;
    EXPECT_EQ(got->info.desktop_device_id, w.dev) << c.text;
    EXPECT_EQ(got->info.desktop_name, w.name) << c.text;
    EXPECT_EQ(got->info.os_platform, w.os) << c.text;
    EXPECT_EQ(got->info.lan_addrs, w.lan) << c.text;
    EXPECT_EQ(got->info.cloud_qr_id, w.cid) << c.text;
    EXPECT_EQ(got->info.cloud_url, w.cloud) << c.text;
    EXPECT_EQ(got->nonce, w.nonce) << c.text;
  }
}

TEST(QrLink, TheScanReplyIsWrittenWithANullCloudId) {
  const auto got = ql::parse_qr_login_uri("qrlogin?id=A&n=secret-nonce&dev=B&lan=1.2.3.4:5", kDefault);
  ASSERT_TRUE(got);
  const std::string text = wevi_proto::json::write_text(got->info);
  EXPECT_EQ(text, R"({"qr_uri":"qrlogin?id=A&n=secret-nonce&dev=B&lan=1.2.3.4:5","qr_id":"A","desktop_device_id":"B",)"
                  R"("desktop_name":"Wevi Desktop","os_platform":"macos","lan_addrs":["1.2.3.4:5"],"cloud_qr_id":null,)"
                  R"("cloud_url":"https://default.cloud.test"})");
}

}  // namespace
