// Signed cloud endpoint directives: canonical text, address rule,
// verification order and texts, JSON.
#include <gtest/gtest.h>

#include "proto/cloud/endpoint_directive.hpp"
#include "support.hpp"

namespace wevi_proto::cloud {
namespace {

class Directive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { authority_ = new test::OpensslAuthority; }
  static void TearDownTestSuite() { delete authority_; }
  void SetUp() override { ASSERT_TRUE(authority_->ready()) << "the openssl tool could not make a key"; }

  static SignedCloudEndpointDirective signed_directive(SignedCloudEndpointDirective d) {
    d.signature_hex = authority_->sign_hex(d.canonical_payload());
    return d;
  }
  static std::string check(const SignedCloudEndpointDirective& d, std::uint64_t now, bool loopback = false,
                           std::string_view key = {}) {
    const auto r = d.verify_with_authority_pubkey(key.empty() ? authority_->pubkey_hex() : key, now, loopback);
    return r ? "ok" : r.error();
  }
  static inline test::OpensslAuthority* authority_ = nullptr;
};

TEST_F(Directive, CanonicalTextKnownAnswer) {
  EXPECT_EQ(SignedCloudEndpointDirective::kCanonicalLabel.size(), 22u);
  const SignedCloudEndpointDirective d{
      " https://a.example.net/// ", {"https://b.example.net/", "\u3000", "", "https://c:1,x"}, 1000, 2000, ""};
  EXPECT_EQ(d.canonical_payload(),
            "wevi-cloud-endpoint-v1:https://a.example.net:https://b.example.net,https://c:1,x:1000:2000");
  const SignedCloudEndpointDirective bare{"https://a", {}, 0, 7, ""};
  EXPECT_EQ(bare.canonical_payload(), "wevi-cloud-endpoint-v1:https://a::0:7");
  // Trailing slashes go first, white space is not trimmed a second time.
  const SignedCloudEndpointDirective slash_blank{"https://a/ /", {}, 0, 7, ""};
  EXPECT_EQ(slash_blank.canonical_payload(), "wevi-cloud-endpoint-v1:https://a/ ::0:7");
}

TEST(DirectiveAddressRule, CaseTable) {
  const std::string must = "' must use https://";
  const std::string len = "cloud endpoint URL must be 1..=256 chars";
  const std::string long_ok = " https://" + std::string(248, 'a') + " ";  // 256 bytes after trimming
  const std::string too_long = "https://" + std::string(249, 'a');
  struct Case {
    std::string url;
    bool loopback;
    std::string want;
  };
  const Case cases[] = {
      {"https://x", false, "ok"},
      {long_ok, false, "ok"},
      {too_long, false, len},
      {"  ", false, len},
      {"", true, len},
      {"HTTPS://x", false, "cloud endpoint URL 'HTTPS://x" + must},
      {" http://x ", true, "cloud endpoint URL 'http://x" + must},
      {"http://localhost:8080", false, "cloud endpoint URL 'http://localhost:8080" + must},
      {"http://localhost:8080", true, "ok"},
      {"http://127.0.0.1", true, "ok"},
      {"http://127.0.0.1/api", true, "ok"},
      {"http://[::1]:9000", true, "ok"},
      {"http://[::1", true, "cloud endpoint URL 'http://[::1" + must},
      // The host is compared whole, not as a prefix.
      {"http://localhost.example.net", true, "cloud endpoint URL 'http://localhost.example.net" + must},
      {"http://127.0.0.10", true, "cloud endpoint URL 'http://127.0.0.10" + must},
      {"http://localhostx:1", true, "cloud endpoint URL 'http://localhostx:1" + must},
  };
  for (const Case& c : cases) {
    const auto r = check_cloud_endpoint_url(c.url, c.loopback);
    EXPECT_EQ(r ? "ok" : r.error(), c.want) << c.url << " " << c.loopback;
  }
}

TEST_F(Directive, VerificationOrderAndTexts) {
  const SignedCloudEndpointDirective good =
      signed_directive({"https://a.example.net", {"https://b", "https://c"}, 1000, 2000, ""});
  SignedCloudEndpointDirective http_bad_sig = good;
  http_bad_sig.primary_cloud_base_url = "http://a";
  http_bad_sig.signature_hex = "q";
  SignedCloudEndpointDirective loopback_bad_sig = http_bad_sig;
  loopback_bad_sig.primary_cloud_base_url = "http://localhost";
  SignedCloudEndpointDirective blank_fallback = good;
  blank_fallback.fallback_cloud_base_urls.push_back(" ");
  SignedCloudEndpointDirective bad_second = good;
  bad_second.fallback_cloud_base_urls = {"https://b", "ftp://c", "http://d"};
  SignedCloudEndpointDirective reordered = good;
  std::swap(reordered.fallback_cloud_base_urls[0], reordered.fallback_cloud_base_urls[1]);
  SignedCloudEndpointDirective reslashed = good;  // same canonical text
  reslashed.primary_cloud_base_url = "\thttps://a.example.net//";
  reslashed.fallback_cloud_base_urls = {"https://b/", " https://c "};
  SignedCloudEndpointDirective high_s = good;
  high_s.signature_hex.replace(126, 2, "20");
  SignedCloudEndpointDirective upper_sig = good;
  for (char& c : upper_sig.signature_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper_sig.signature_hex += "\n";
  const SignedCloudEndpointDirective local = signed_directive({"http://localhost:8787", {}, 10, 20, ""});
  const std::string prefix = "invalid cloud endpoint Ed25519 signature: signature error: ";
  const std::string not_a_point = "0b" + std::string(62, '0');
  struct Case {
    const SignedCloudEndpointDirective* d;
    std::uint64_t now;
    bool loopback;
    std::string key;
    std::string want;
  };
  const Case cases[] = {
      {&good, 1000, false, "", "ok"},
      {&good, 2000, false, "", "cloud endpoint directive expired or not yet valid"},
      {&http_bad_sig, 3000, false, "", "cloud endpoint directive expired or not yet valid"},   // window first
      {&http_bad_sig, 1500, false, "bad", "cloud endpoint URL 'http://a' must use https://"},  // addresses before keys
      {&blank_fallback, 1500, false, "", "cloud endpoint URL must be 1..=256 chars"},
      {&bad_second, 1500, true, "", "cloud endpoint URL 'ftp://c' must use https://"},
      {&good, 1500, false, std::string(62, 'f'), "expected 32-byte hex string"},
      {&loopback_bad_sig, 1500, true, "", "odd hex length"},
      {&good, 1500, false, not_a_point, "bad authority pubkey: signature error: Cannot decompress Edwards point"},
      {&high_s, 1500, false, "", prefix + "Cannot use scalar with high-bit set"},
      {&reordered, 1500, false, "", prefix + "Verification equation was not satisfied"},
      {&reslashed, 1500, false, "", "ok"},
      {&upper_sig, 1500, false, "", "ok"},
      {&local, 10, true, "", "ok"},
      {&local, 10, false, "", "cloud endpoint URL 'http://localhost:8787' must use https://"},
  };
  for (const Case& k : cases) EXPECT_EQ(check(*k.d, k.now, k.loopback, k.key), k.want) << k.now << " " << k.key;
}

TEST_F(Directive, AbsentAndEmptyFallbacksSignAlike) {
  const SignedCloudEndpointDirective none = signed_directive({"https://a", {}, 1, 9, ""});
  EXPECT_EQ(check(none, 5), "ok");
  // Entries that normalise to nothing leave the signed text unchanged, but
  // each one still has to pass the address rule.
  SignedCloudEndpointDirective blank = none;
  blank.fallback_cloud_base_urls = {" "};
  SignedCloudEndpointDirective slash = none;
  slash.fallback_cloud_base_urls = {"/"};
  EXPECT_EQ(blank.canonical_payload(), none.canonical_payload());
  EXPECT_EQ(slash.canonical_payload(), none.canonical_payload());
  EXPECT_EQ(check(blank, 5), "cloud endpoint URL must be 1..=256 chars");
  EXPECT_EQ(check(slash, 5), "cloud endpoint URL '/' must use https://");
}

TEST(DirectiveJson, CaseTable) {
  const std::string full =
      R"({"primary_cloud_base_url":"https://a","fallback_cloud_base_urls":["https://b"],"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})";
  const std::string no_fallbacks =
      R"({"primary_cloud_base_url":"https://a","fallback_cloud_base_urls":[],"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})";
  const std::pair<std::string, std::string> cases[] = {
      {full, "ok " + full},
      {R"({"signature_hex":"s","expires_at_ms":2,"issued_at_ms":1,"primary_cloud_base_url":"https://a","extra":[1]})",
       "ok " + no_fallbacks},
      {R"(["https://a",["https://b"],1,2,"s"])", "ok " + full},
      {"[]", "invalid length 0, expected struct SignedCloudEndpointDirective with 5 elements at line 1 column 2"},
      {R"(["https://a"])",
       "invalid length 2, expected struct SignedCloudEndpointDirective with 5 elements at line 1 column 13"},
      {R"(["https://a",[]])",
       "invalid length 2, expected struct SignedCloudEndpointDirective with 5 elements at line 1 column 16"},
      {R"(["https://a",[],1])",
       "invalid length 3, expected struct SignedCloudEndpointDirective with 5 elements at line 1 column 18"},
      {R"(["https://a",[],1,2])",
       "invalid length 4, expected struct SignedCloudEndpointDirective with 5 elements at line 1 column 20"},
      {R"(["https://a",[],1,2,"s",6])", "trailing characters at line 1 column 25"},
      {R"({"issued_at_ms":1})", "missing field `primary_cloud_base_url` at line 1 column 18"},
      {R"({"primary_cloud_base_url":"a","signature_hex":"s","expires_at_ms":2})",
       "missing field `issued_at_ms` at line 1 column 68"},
      {R"({"signature_hex":"s","signature_hex":"t"})", "duplicate field `signature_hex` at line 1 column 36"},
      {R"({"fallback_cloud_base_urls":null})", "invalid type: null, expected a sequence at line 1 column 32"},
      {R"({"fallback_cloud_base_urls":[1]})", "invalid type: integer `1`, expected a string at line 1 column 30"},
      {R"({"issued_at_ms":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 19"},
      {R"("https://a")",
       "invalid type: string \"https://a\", expected struct SignedCloudEndpointDirective at line 1 column 11"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(test::outcome<SignedCloudEndpointDirective>(text), want) << text;
}

}  // namespace
}  // namespace wevi_proto::cloud
