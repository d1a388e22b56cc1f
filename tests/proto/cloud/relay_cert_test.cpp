// Official relay certificates: canonical text, verification order and texts,
// keeping the verified ones, and the JSON form.
#include <gtest/gtest.h>

#include "proto/cloud/relay_cert.hpp"
#include "support.hpp"

namespace wevi_proto::cloud {
namespace {

// Signs relay certificates with a throwaway key and checks that verification accepts them only
// inside their time window, under the right key and with their fields unchanged. One authority key
// is made for the whole suite; helpers build a certificate, sign its canonical text and reduce a
// verification to "ok" or the error. Tests alter a field after signing to get a mismatch, and sign
// anew when they need a valid certificate with other values. The JSON tests at the end need no key
// and compare error texts including line and column.
class RelayCert : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so all its tests sign with the same key pair.
  static void SetUpTestSuite() { authority_ = new test::OpensslAuthority; }
  static void TearDownTestSuite() { delete authority_; }
  // A fatal failure here makes GoogleTest skip the test body, so no test goes on to sign without a
  // key.
  void SetUp() override { ASSERT_TRUE(authority_->ready()) << "the openssl tool could not make a key"; }

  // The canonical text leaves the signature out, so signing a certificate whose signature is still
  // empty gives the final result. Any other field must be set before this call.
  static OfficialRelayNodeCert signed_cert(OfficialRelayNodeCert c) {
    c.signature_hex = authority_->sign_hex(c.canonical_payload());
    return c;
  }
  static OfficialRelayNodeCert sample() {
    return signed_cert({"r1", "Relay: East", "ap-east", "wss://relay.example.net:443", "ab12CD", 1000, 2000, ""});
  }
  // An empty key stands for the suite's own authority key, which lets most cases leave it out.
  static std::string check(const OfficialRelayNodeCert& c, std::uint64_t now, std::string_view key = {}) {
    const auto r = c.verify_with_authority_pubkey(key.empty() ? authority_->pubkey_hex() : key, now);
    return r ? "ok" : r.error();
  }
  static inline test::OpensslAuthority* authority_ = nullptr;
};

TEST_F(RelayCert, CanonicalTextKnownAnswer) {
  EXPECT_EQ(std::string(OfficialRelayNodeCert::kCanonicalLabel).size(), 22u);
  // Fields are joined by colons and written as they are, so the colon in the display name and
  // those in the URL appear unescaped.
  EXPECT_EQ(sample().canonical_payload(),
            "wevi-official-relay-v1:r1:Relay: East:ap-east:wss://relay.example.net:443:ab12CD:1000:2000");
  OfficialRelayNodeCert zero = sample();
  zero.issued_at_ms = 0;
  // A zero time is written as 0 and not dropped; otherwise the fields after it would shift.
  EXPECT_TRUE(zero.canonical_payload().ends_with(":ab12CD:0:2000"));
}

TEST_F(RelayCert, VerificationOrderAndTexts) {
  const OfficialRelayNodeCert c = sample();
  OfficialRelayNodeCert bad_sig = c;
  bad_sig.signature_hex = "not hex";
  OfficialRelayNodeCert short_sig = c;
  // 126 hex digits make 63 bytes: an even count that decodes but has the wrong length. "not hex"
  // has seven characters and fails sooner, as an odd length.
  short_sig.signature_hex.resize(126);
  OfficialRelayNodeCert high_s = c;
  // A signature is R followed by S, 32 bytes each, with S in little-endian order. The last two of
  // its 128 digits are thus the most significant byte of S.
  high_s.signature_hex.replace(126, 2, "ff");  // S's top byte 0xff: far above the order
  OfficialRelayNodeCert other_r = c;
  // Picks whichever digit differs from the present one, so the signature is changed whatever it
  // was.
  other_r.signature_hex[0] = other_r.signature_hex[0] == '0' ? '1' : '0';
  OfficialRelayNodeCert other_region = c;
  other_region.region = "ap-west";
  OfficialRelayNodeCert key_case = c;
  key_case.node_pubkey_hex = "AB12CD";
  const std::string upper_key = [] {
    std::string k = authority_->pubkey_hex();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : k) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return " " + k + "\n";
  }();
  // 64 digits give the required 32 bytes, so this key passes the length check and fails only when
  // it is decoded as a curve point.
  const std::string not_a_point = "02" + std::string(62, '0');
  const std::string expired = "official relay certificate expired or not yet valid";
  const std::string equation =
      "invalid official relay Ed25519 signature: signature error: Verification equation was not satisfied";
  // Points at the certificates above instead of copying them, so they must outlive the table.
  struct Case {
    const OfficialRelayNodeCert* cert;
    std::uint64_t now;
    std::string key;
    std::string want;
  };
  // Cases with two faults fix the order of the checks: the time window, then the hex of the key,
  // then that of the signature. A key that is no curve point is reported before an S out of range,
  // and the signature equation comes last. The window is start <= now < end: with 1000 and 2000,
  // the time 1999 passes and 2000 does not.
  const Case cases[] = {
      {&c, 1000, "", "ok"},  // the start is inclusive
      {&c, 1999, "", "ok"},
      {&c, 2000, "", expired},  // the end is exclusive
      {&c, 999, "", expired},
      {&bad_sig, 2000, "zz", expired},  // the window comes before any decoding
      {&c, 1500, std::string(62, 'a'), "expected 32-byte hex string"},
      {&short_sig, 1500, std::string(62, 'a'), "expected 32-byte hex string"},  // the key's error first
      {&short_sig, 1500, "", "expected 64-byte hex string"},
      {&bad_sig, 1500, "", "odd hex length"},
      {&c, 1500, std::string(63, 'a'), "odd hex length"},
      {&c, 1500, not_a_point, "bad authority pubkey: signature error: Cannot decompress Edwards point"},
      {&high_s, 1500, not_a_point, "bad authority pubkey: signature error: Cannot decompress Edwards point"},
      {&high_s, 1500, "",
       "invalid official relay Ed25519 signature: signature error: Cannot use scalar with high-bit set"},
      {&other_r, 1500, "", equation},
      {&other_region, 1500, "", equation},
      {&key_case, 1500, "", equation},  // signed fields are used verbatim
      {&c, 1500, upper_key, "ok"},      // the authority key may be upper case with blanks around
  };
  for (const Case& k : cases) EXPECT_EQ(check(*k.cert, k.now, k.key), k.want) << k.now << " " << k.key;
}

TEST_F(RelayCert, DisplayNameOutsideTheSignatureIsStillSigned) {
  OfficialRelayNodeCert c = sample();
  // Dropping the colon from the name changes the canonical text while the old signature stays, so
  // the two no longer match.
  c.display_name = "Relay East";
  EXPECT_NE(check(c, 1500), "ok");
}

TEST_F(RelayCert, EqualTimesNeverVerify) {
  // With start and end both 5 the window is empty: 4 is too early and 5 is already the end. The
  // signature is valid, so the times alone cause the refusal.
  const OfficialRelayNodeCert c = signed_cert({"r", "n", "g", "ws://h:1", "k", 5, 5, ""});
  for (std::uint64_t now : {4u, 5u, 6u})
    EXPECT_EQ(check(c, now), "official relay certificate expired or not yet valid");
  // Zero is an ordinary start time and does not mean "unset": at time 0 the window from 0 to 1 is
  // open.
  const OfficialRelayNodeCert from_zero = signed_cert({"r", "n", "g", "ws://h:1", "k", 0, 1, ""});
  EXPECT_EQ(check(from_zero, 0), "ok");
}

TEST_F(RelayCert, RetainVerified) {
  const OfficialRelayNodeCert a = sample();
  // Ends at 1200, so it is the one dropped at 1500; the two others keep their order.
  OfficialRelayNodeCert b = signed_cert({"r2", "B", "eu", "wss://b", "k2", 0, 1200, ""});
  OfficialRelayNodeCert c = signed_cert({"r3", "C", "us", "wss://c", "k3", 100, 9000, ""});
  EXPECT_TRUE(retain_verified_official_relay_certs({}, authority_->pubkey_hex(), 1500).empty());
  const auto kept = retain_verified_official_relay_certs({a, b, c}, authority_->pubkey_hex(), 1500);
  EXPECT_EQ(kept, (std::vector<OfficialRelayNodeCert>{a, c}));
  // At 1100 all three windows are open, so the unusable key alone empties the result. It yields an
  // empty list, not an error.
  EXPECT_TRUE(retain_verified_official_relay_certs({a, b, c}, "nope", 1100).empty());
}

TEST(RelayCertJson, CaseTable) {
  const std::string full =
      R"({"node_id":"r1","display_name":"A","region":"g","ws_url":"wss://x","node_pubkey_hex":"k","issued_at_ms":1,"expires_at_ms":18446744073709551615,"signature_hex":"s"})";
  // No field has a default here, so seven values fail at index 7 and the end of the array is the
  // reported column, 32. A repeated key is reported at column 47, the end of its second name,
  // before its value is read. With node_id and region both missing, the first in field order is
  // named.
  const std::pair<std::string, std::string> cases[] = {
      {full, "ok " + full},
      {R"({"zz":[1,{"a":null}],"node_id":"r1","display_name":"A","region":"g","ws_url":"wss://x","node_pubkey_hex":"k","issued_at_ms":1,"expires_at_ms":18446744073709551615,"signature_hex":"s"})",
       "ok " + full},
      {R"(["r1","A","g","wss://x","k",1,18446744073709551615,"s"])", "ok " + full},
      {R"(["r1","A","g","wss://x","k",1,2])",
       "invalid length 7, expected struct OfficialRelayNodeCert with 8 elements at line 1 column 32"},
      {R"(["r1","A","g","wss://x","k",1,2,"s","x"])", "trailing characters at line 1 column 37"},
      {R"({"display_name":"A","ws_url":"w","node_pubkey_hex":"k","issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})",
       "missing field `node_id` at line 1 column 110"},
      {R"({"node_id":"r1","display_name":"A","region":"g","ws_url":"w","node_pubkey_hex":"k","issued_at_ms":1,"expires_at_ms":2})",
       "missing field `signature_hex` at line 1 column 118"},
      {R"({"node_id":"r1","issued_at_ms":1,"issued_at_ms":2})", "duplicate field `issued_at_ms` at line 1 column 47"},
      {R"({"node_id":"r1","expires_at_ms":"2"})", "invalid type: string \"2\", expected u64 at line 1 column 35"},
      {R"({"node_id":"r1","expires_at_ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 34"},
      {R"({"node_id":"r1","expires_at_ms":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
      {R"("r1")", "invalid type: string \"r1\", expected struct OfficialRelayNodeCert at line 1 column 4"},
      {R"(null)", "invalid type: null, expected struct OfficialRelayNodeCert at line 1 column 4"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(test::outcome<OfficialRelayNodeCert>(text), want) << text;
}

TEST(RelayCertJson, ListFailsOnOneBadElement) {
  using List = std::vector<OfficialRelayNodeCert>;
  EXPECT_EQ(test::outcome<List>("[]"), "ok []");
  const std::string good = R"(["r","n","g","w","k",1,2,"s"])";
  EXPECT_EQ(json::read_text<List>("[" + good + "," + good + "]")->size(), 2u);
  // Column 43 is the digit 5: the opening bracket, 29 characters of good element and a comma take
  // 31 columns, and {"node_id": takes 11 more. The good element before it is not returned.
  EXPECT_EQ(test::outcome<List>("[" + good + R"(,{"node_id":5}])"),
            "invalid type: integer `5`, expected a string at line 1 column 43");
  // A null is accepted when the type is optional, while the bare certificate refuses it in the
  // table above.
  EXPECT_EQ(test::outcome<std::optional<OfficialRelayNodeCert>>("null"), "ok null");
}

}  // namespace
}  // namespace wevi_proto::cloud
