// Device mesh leases: canonical text, verification order and texts, JSON.
#include <gtest/gtest.h>

#include "proto/cloud/lease.hpp"
#include "support.hpp"

namespace wevi_proto::cloud {
namespace {

class Lease : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { authority_ = new test::OpensslAuthority; }
  static void TearDownTestSuite() { delete authority_; }
  void SetUp() override { ASSERT_TRUE(authority_->ready()) << "the openssl tool could not make a key"; }

  static DeviceMeshLease unsigned_sample() {
    return {"L-1",
            "u-42",
            "Ann@example.net",
            "dev:9",
            ZivaraNodeKind::AndroidDevice,
            std::nullopt,
            "Ann's phone",
            "android",
            "00ff",
            1000,
            2000,
            ""};
  }
  static DeviceMeshLease signed_lease(DeviceMeshLease l) {
    l.signature_hex = authority_->sign_hex(l.canonical_payload());
    return l;
  }
  static std::string check(const DeviceMeshLease& l, std::uint64_t now, std::string_view key = {}) {
    const auto r = l.verify_with_authority_pubkey(key.empty() ? authority_->pubkey_hex() : key, now);
    return r ? "ok" : r.error();
  }
  static inline test::OpensslAuthority* authority_ = nullptr;
};

TEST_F(Lease, CanonicalTextKnownAnswer) {
  EXPECT_EQ(DeviceMeshLease::kCanonicalLabel.size(), 14u);
  DeviceMeshLease l = unsigned_sample();
  EXPECT_EQ(l.canonical_payload(), "wevi-lease-v1:L-1:u-42:Ann@example.net:dev:9:AndroidDevice:None:00ff:1000:2000");
  l.apk_flavor = AndroidApkFlavor::Agent;
  l.node_kind = ZivaraNodeKind::HarmonyOsDesktop;
  EXPECT_EQ(l.canonical_payload(),
            "wevi-lease-v1:L-1:u-42:Ann@example.net:dev:9:HarmonyOsDesktop:Some(Agent):00ff:1000:2000");
  l.node_kind = ZivaraNodeKind::MacOsDesktop;
  l.apk_flavor = AndroidApkFlavor::Controller;
  EXPECT_NE(l.canonical_payload().find(":MacOsDesktop:Some(Controller):"), std::string::npos);
}

TEST_F(Lease, VerificationOrderAndTexts) {
  const DeviceMeshLease good = signed_lease(unsigned_sample());
  DeviceMeshLease renamed = good;  // names outside the signed text
  renamed.display_name = "other";
  renamed.os_platform = "ios";
  DeviceMeshLease flavoured = good;
  flavoured.apk_flavor = AndroidApkFlavor::Full;
  DeviceMeshLease id_case = good;
  id_case.lease_id = "l-1";
  DeviceMeshLease email_case = good;
  email_case.email = "ann@example.net";
  DeviceMeshLease bad_sig = good;
  bad_sig.signature_hex = "xyz";
  DeviceMeshLease short_sig = good;
  short_sig.signature_hex.resize(64);
  DeviceMeshLease high_s = good;
  high_s.signature_hex.replace(126, 2, "f0");
  DeviceMeshLease upper_sig = good;
  for (char& c : upper_sig.signature_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_sig.signature_hex = "\t" + upper_sig.signature_hex + " ";
  const DeviceMeshLease backwards = signed_lease([] {
    DeviceMeshLease l = unsigned_sample();
    l.issued_at_ms = 2000;
    l.expires_at_ms = 2000;
    return l;
  }());
  const std::string window = "device mesh lease expired or not yet valid";
  const std::string equation =
      "invalid device mesh lease Ed25519 signature: signature error: Verification equation was not satisfied";
  struct Case {
    const DeviceMeshLease* lease;
    std::uint64_t now;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {&good, 1000, "", "ok"},
      {&good, 2000, "", window},
      {&good, 0, "", window},
      {&backwards, 2000, "", window},
      {&bad_sig, 5000, "nothex", window},  // only the window is reported
      {&good, 1500, std::string(63, 'a'), "odd hex length"},
      {&good, 1500, std::string(62, 'a'), "expected 32-byte hex string"},
      {&bad_sig, 1500, std::string(62, 'a'), "expected 32-byte hex string"},  // the key's error first
      {&short_sig, 1500, "", "expected 64-byte hex string"},
      {&bad_sig, 1500, "", "odd hex length"},
      {&good, 1500, "07" + std::string(62, '0'),
       "bad authority pubkey: signature error: Cannot decompress Edwards point"},
      {&high_s, 1500, "",
       "invalid device mesh lease Ed25519 signature: signature error: Cannot use scalar with high-bit set"},
      {&renamed, 1500, "", "ok"},
      {&upper_sig, 1500, "", "ok"},
      {&flavoured, 1500, "", equation},
      {&id_case, 1500, "", equation},
      {&email_case, 1500, "", equation},
  };
  for (const Case& k : cases) EXPECT_EQ(check(*k.lease, k.now, k.key), k.want) << k.now << " " << k.key;
}

TEST(LeaseJson, CaseTable) {
  const std::string no_flavor =
      R"({"lease_id":"L","user_id":"u","email":"e","device_id":"d","node_kind":"linux_desktop","display_name":"n","os_platform":"linux","public_key_hex":"k","issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})";
  const std::string with_flavor =
      R"({"lease_id":"L","user_id":"u","email":"e","device_id":"d","node_kind":"android_device","apk_flavor":"agent","display_name":"n","os_platform":"android","public_key_hex":"k","issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})";
  const std::pair<std::string, std::string> cases[] = {
      {no_flavor, "ok " + no_flavor},
      {with_flavor, "ok " + with_flavor},
      {R"({"apk_flavor":null,"x":{"y":[]},"lease_id":"L","user_id":"u","email":"e","device_id":"d","node_kind":"linux_desktop","display_name":"n","os_platform":"linux","public_key_hex":"k","issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})",
       "ok " + no_flavor},
      {R"(["L","u","e","d","linux_desktop",null,"n","linux","k",1,2,"s"])", "ok " + no_flavor},
      {R"(["L","u","e","d","linux_desktop"])",
       "invalid length 6, expected struct DeviceMeshLease with 12 elements at line 1 column 33"},
      {R"({"lease_id":"L","device_id":"d"})", "missing field `user_id` at line 1 column 32"},
      {R"({"lease_id":"L","lease_id":"M"})", "duplicate field `lease_id` at line 1 column 26"},
      {R"({"lease_id":"L","node_kind":"tv"})",
       "unknown variant `tv`, expected one of `wevi_vm_instance`, `android_device`, `windows_desktop`, "
       "`mac_os_desktop`, `linux_desktop`, `linux_server`, `harmony_os_mobile`, `harmony_os_desktop` at line 1 column "
       "32"},
      {R"({"apk_flavor":"lite"})",
       "unknown variant `lite`, expected one of `controller`, `agent`, `full` at line 1 column 20"},
      {R"({"issued_at_ms":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 18"},
      {"[]", "invalid length 0, expected struct DeviceMeshLease with 12 elements at line 1 column 2"},
      {"true", "invalid type: boolean `true`, expected struct DeviceMeshLease at line 1 column 4"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(test::outcome<DeviceMeshLease>(text), want) << text;
  // An optional lease held elsewhere: null is none.
  EXPECT_EQ(test::outcome<std::optional<DeviceMeshLease>>("null"), "ok null");
}

TEST(LeaseJson, PrettyAndValueFormsReadBack) {
  DeviceMeshLease l{"L", "u", "e", "d", ZivaraNodeKind::LinuxServer, AndroidApkFlavor::Full, "n", "linux",
                    "k", 1,   2,   "s"};
  const std::string pretty = json::write_value(l).dump(2);
  EXPECT_EQ(*json::read_text<DeviceMeshLease>(pretty), l);
  EXPECT_EQ(*json::read_value<DeviceMeshLease>(json::write_value(l)), l);
  l.apk_flavor.reset();
  EXPECT_EQ(json::write_text(l).find("apk_flavor"), std::string::npos);
  EXPECT_EQ(*json::read_text<DeviceMeshLease>(json::write_text(l)), l);
}

}  // namespace
}  // namespace wevi_proto::cloud
