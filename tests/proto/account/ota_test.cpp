// The signed OTA artifact: its JSON form, the canonical text the cloud
// signs, the verification order with its texts, and the UI bundle's fit;
// and the update manifest with its change log.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "proto/account_ota/manifest.hpp"
#include "proto/account_ota/ota_artifact.hpp"
#include "proto/cloud/support.hpp"

namespace {

using namespace wevi_proto::cloud;
using test::outcome;

// Fixed clock in milliseconds for the whole suite, so no result depends on the time of the run.
// The canonical payload test spells out times derived from it, 1699999999000 and 1700003600000, so
// a new value here needs new literals there.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// Builds the unsigned artifact that the tests below copy and then alter one member at a time.
// Capitals and outer blanks are put in on purpose, so that signing and verifying it also exercises
// the normalisation. The signature stays unset, and a caller that wants a valid artifact has to
// sign the result.
SignedClientOtaArtifact sample_artifact() {
  SignedClientOtaArtifact a;
  a.id = "art-1";
  a.product = " Wevi-Remote ";
  a.kind = OtaArtifactKind::UiBundle;
  a.platform = "Linux-X64";
  a.channel = "Stable";
  a.version = " 0.1.8.70 ";
  a.baseline_semver = "0.1.8";
  a.required_ipc_abi = 5;
  // An empty minimum still takes its place in the signed text, which is why the payload shows two
  // colons in a row after the ABI number: "5::https".
  a.min_native_version = "";
  a.download_url = " https://dl.example.com/ui/0.1.8.70.zip ";
  // Capital digits here must come out as 64 small ones in the payload.
  a.sha256_hex = std::string(64, 'A');
  a.file_size_bytes = 4096;
  a.issued_at_ms = kNow - 1000;
  a.expires_at_ms = kNow + 3'600'000;
  return a;
}

TEST(OtaArtifact, CanonicalPayloadIsTheSignersText) {
  const SignedClientOtaArtifact a = sample_artifact();
  EXPECT_EQ(a.canonical_payload(),
            "wevi-client-ota-v1:wevi-remote:ui_bundle:linux-x64:stable:0.1.8.70:0.1.8:5::"
            "https://dl.example.com/ui/0.1.8.70.zip:" +
                std::string(64, 'a') + ":4096:1699999999000:1700003600000");
  // Counts "wevi-client-ota-v1" without the colon that follows it in the payload.
  EXPECT_EQ(SignedClientOtaArtifact::kCanonicalLabel.size(), 18u);

  // Unsigned members, letter case of the lower-cased texts and blanks around
  // any text leave the payload alone; the case of version or address does not.
  const std::pair<std::string_view, std::function<void(SignedClientOtaArtifact&)>> same[] = {
      {"id", [](auto& x) { x.id = "other"; }},
      {"enabled", [](auto& x) { x.enabled = false; }},
      {"signature", [](auto& x) { x.signature_hex = "00"; }},
      {"product case", [](auto& x) { x.product = "WEVI-REMOTE"; }},
      {"platform case", [](auto& x) { x.platform = "linux-x64"; }},
      {"channel case", [](auto& x) { x.channel = "stable"; }},
      {"digest case", [](auto& x) { x.sha256_hex = std::string(64, 'a'); }},
      {"blanks",
       [](auto& x) {
         // The tab and the no-break space must both be trimmed. In UTF-8 the latter takes two
         // bytes, so a trim that tests single bytes for ASCII white space would leave it in the
         // signed text.
         x.baseline_semver = "\t0.1.8\u00a0";
         // Blanks alone trim down to nothing and so give the same text as the empty minimum of the
         // sample.
         x.min_native_version = "  ";
       }},
  };
  for (const auto& [what, change] : same) {
    // Every row changes a fresh copy, so the changes do not add up and a failure belongs to the
    // row named in the message.
    SignedClientOtaArtifact b = a;
    change(b);
    EXPECT_EQ(b.canonical_payload(), a.canonical_payload()) << what;
  }
  SignedClientOtaArtifact b = a;
  // Version keeps its letter case: "-RC" is signed as written, unlike the capitals in product,
  // platform, channel and digest.
  b.version = "0.1.8.70-RC";
  EXPECT_NE(b.canonical_payload(), a.canonical_payload());
  // Starting over from the sample makes the address the only difference. Otherwise the version
  // changed above would already make the texts differ and this check could not fail.
  b = a;
  b.download_url = "https://DL.example.com/ui/0.1.8.70.zip";
  EXPECT_NE(b.canonical_payload(), a.canonical_payload());
  b = a;
  b.kind = OtaArtifactKind::CorePatch;
  b.min_native_version = "0.1.8.1";
  // Only the parts that changed are looked for here, since the full layout is compared above. The
  // kind is written in snake case, and a minimum that is set stands between the ABI number and the
  // address.
  EXPECT_NE(b.canonical_payload().find(":core_patch:"), std::string::npos);
  EXPECT_NE(b.canonical_payload().find(":5:0.1.8.1:https://"), std::string::npos);
}

// Fixture that signs artifacts with a test authority and verifies them with the public key of that
// authority. A test changes an artifact, signs it with signed_artifact and passes it to verify,
// which gives one string to compare. A member changed after signing leaves the signature covering
// the older text.
class OtaVerification : public ::testing::Test {
 protected:
  // The authority is built with the fixture, so its state is known here. A skip raised in SetUp
  // also keeps the test body from running, so without the tool these tests count as skipped and
  // not as failed.
  void SetUp() override {
    if (!authority_.ready()) GTEST_SKIP() << "openssl tool unavailable";
  }
  // Takes a copy, so the caller's artifact stays unsigned. Storing the signature last does no harm
  // to it, because signature_hex is not part of the canonical payload.
  SignedClientOtaArtifact signed_artifact(SignedClientOtaArtifact a) const {
    a.signature_hex = authority_.sign_hex(a.canonical_payload());
    return a;
  }
  // Folds success and failure into one string, "ok" or the exact error text, so a table row needs
  // a single expected value. By default loopback addresses are off and the clock stands at kNow.
  std::string verify(const SignedClientOtaArtifact& a, bool loopback = false, std::uint64_t now = kNow) const {
    const auto r = a.verify_with_authority_pubkey(authority_.pubkey_hex(), now, loopback);
    return r ? "ok" : r.error();
  }
  // GoogleTest creates a new fixture object for each test, so no test shares this instance with
  // another.
  test::OpensslAuthority authority_;
};

// Walks the checks with one table: each row alters an artifact and states the exact text that must
// come back. Rows on both sides of a limit fix whether the limit itself is allowed.
TEST_F(OtaVerification, ASignedArtifactPassesAndEachBrokenFieldGivesItsText) {
  const SignedClientOtaArtifact good = signed_artifact(sample_artifact());
  // An Ed25519 signature has 64 bytes, hence 128 hex characters. The rows that cut or replace
  // parts of the signature rely on this length.
  ASSERT_EQ(good.signature_hex.size(), 128u);
  EXPECT_EQ(verify(good), "ok");

  using Change = std::function<void(SignedClientOtaArtifact&)>;
  struct Case {
    std::string_view what;
    Change change;
    bool resign;  // sign again after the change, so only the named check can fail
    std::string want;
  };
  // Used only as the message of the last check in this test.
  const std::string max_u64 = std::to_string(std::numeric_limits<std::uint64_t>::max());
  // An issue time may lie up to 300000 ms ahead, that value included, while an expiry equal to the
  // clock is already too late. Sizes run from 128 to 25165824 bytes (24 MiB) for a UI bundle and
  // up to 134217728 (128 MiB) for the other two kinds. In the last row the second half of the
  // signature, S, is a little-endian number. Its final byte 1f leaves the top three bits clear,
  // yet the value 2^253 - 1 is above the group order, so it is refused before the equation is
  // tried.
  const Case cases[] = {
      {"disabled beats everything",
       [](auto& x) {
         // Three faults at once, under a valid signature: the text that comes back shows that the
         // disabled check runs ahead of those for expiry and address.
         x.enabled = false;
         x.download_url = "ftp://x";
         x.expires_at_ms = 0;
       },
       true, "OTA artifact is disabled"},
      {"issued 5 min ahead", [](auto& x) { x.issued_at_ms = kNow + 300'000; }, true, "ok"},
      {"issued past the skew", [](auto& x) { x.issued_at_ms = kNow + 300'001; }, true,
       "OTA artifact manifest expired or not yet valid"},
      {"expires now", [](auto& x) { x.expires_at_ms = kNow; }, true, "OTA artifact manifest expired or not yet valid"},
      {"expires next ms", [](auto& x) { x.expires_at_ms = kNow + 1; }, true, "ok"},
      {"plain http", [](auto& x) { x.download_url = "http://dl.example.com/a"; }, true,
       "OTA artifact download_url must use HTTPS"},
      {"scheme in capitals", [](auto& x) { x.download_url = "HTTPS://dl.example.com/a"; }, true,
       "OTA artifact download_url must use HTTPS"},
      {"loopback without the flag", [](auto& x) { x.download_url = "http://127.0.0.1:8080/a"; }, true,
       "OTA artifact download_url must use HTTPS"},
      {"ui bundle too small", [](auto& x) { x.file_size_bytes = 127; }, true,
       "OTA artifact file_size_bytes out of allowed bounds"},
      {"ui bundle smallest", [](auto& x) { x.file_size_bytes = 128; }, true, "ok"},
      {"ui bundle largest", [](auto& x) { x.file_size_bytes = 25'165'824; }, true, "ok"},
      {"ui bundle too large", [](auto& x) { x.file_size_bytes = 25'165'825; }, true,
       "OTA artifact file_size_bytes out of allowed bounds"},
      {"core patch largest",
       [](auto& x) {
         // The kind is changed along with the size, because 134217728 would be far too large for
         // the UI bundle that the sample describes.
         x.kind = OtaArtifactKind::CorePatch;
         x.file_size_bytes = 134'217'728;
       },
       true, "ok"},
      {"core patch too large",
       [](auto& x) {
         x.kind = OtaArtifactKind::CorePatch;
         x.file_size_bytes = 134'217'729;
       },
       true, "OTA artifact file_size_bytes out of allowed bounds"},
      {"full installer largest",
       [](auto& x) {
         x.kind = OtaArtifactKind::FullInstaller;
         x.file_size_bytes = 134'217'728;
       },
       true, "ok"},
      {"full installer too large",
       [](auto& x) {
         x.kind = OtaArtifactKind::FullInstaller;
         x.file_size_bytes = 134'217'729;
       },
       true, "OTA artifact file_size_bytes out of allowed bounds"},
      {"digest 63", [](auto& x) { x.sha256_hex = std::string(63, 'a'); }, true,
       "OTA artifact sha256_hex must be 64 hex chars"},
      {"digest 65", [](auto& x) { x.sha256_hex = std::string(65, 'a'); }, true,
       "OTA artifact sha256_hex must be 64 hex chars"},
      {"digest with a blank inside", [](auto& x) { x.sha256_hex = std::string(32, 'a') + " " + std::string(31, 'a'); },
       true, "OTA artifact sha256_hex must be 64 hex chars"},
      {"digest blanks around", [](auto& x) { x.sha256_hex = "  " + std::string(64, 'f') + "\n"; }, true, "ok"},
      {"signature odd", [](auto& x) { x.signature_hex.pop_back(); }, false, "odd hex length"},
      {"signature short", [](auto& x) { x.signature_hex.resize(126); }, false, "expected 64-byte hex string"},
      {"signature letter", [](auto& x) { x.signature_hex[0] = 'g'; }, false, "invalid hex char 'g'"},
      {"changed after signing", [](auto& x) { x.version = "0.1.8.71"; }, false,
       "invalid client OTA Ed25519 signature: signature error: Verification equation was not satisfied"},
      {"S not below the order", [](auto& x) { x.signature_hex.replace(64, 64, std::string(62, 'f') + "1f"); }, false,
       "invalid client OTA Ed25519 signature: signature error: Cannot use scalar with high-bit set"},
  };
  for (const auto& c : cases) {
    SignedClientOtaArtifact a = sample_artifact();
    // Rows that are not signed again start from the signed artifact. Their fault lies in the
    // signature itself or in a mismatch with it, and a new signature would wipe it out.
    if (!c.resign) a = good;
    c.change(a);
    // Signing has to follow the change. Most of these rows alter a signed member, so the older
    // signature would no longer match and an "ok" row would fail on it.
    if (c.resign) a = signed_artifact(a);
    EXPECT_EQ(verify(a), c.want) << c.what;
  }
  // The clock at its end: the skew saturates instead of wrapping.
  SignedClientOtaArtifact late = sample_artifact();
  // With the clock at the maximum less one, adding 300000 would wrap to 299998, and the issue time
  // would then look far ahead. Saturating at the maximum allows it, and the expiry is still one
  // millisecond away, so "ok" is expected.
  late.issued_at_ms = std::numeric_limits<std::uint64_t>::max();
  late.expires_at_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(verify(signed_artifact(late), false, std::numeric_limits<std::uint64_t>::max() - 1), "ok") << max_u64;
}

TEST_F(OtaVerification, LoopbackHttpOnlyWithTheFlagAndTheExactHost) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://localhost", "ok"},
      {"http://localhost:9000/ui.zip", "ok"},
      {"  http://127.0.0.1/ui.zip", "ok"},
      {"http://127.0.0.1:8443", "ok"},
      {"http://LOCALHOST/ui.zip", "OTA artifact download_url must use HTTPS"},
      {"http://localhost.example.net/ui.zip", "OTA artifact download_url must use HTTPS"},
      {"http://127.0.0.10/ui.zip", "OTA artifact download_url must use HTTPS"},
      {"http://localhost@evil.example/ui.zip", "OTA artifact download_url must use HTTPS"},
      {"http://[::1]/ui.zip", "OTA artifact download_url must use HTTPS"},
  };
  for (const auto& [url, want] : cases) {
    SignedClientOtaArtifact a = sample_artifact();
    a.download_url = std::string(url);
    // The address is part of the signed text, so each row is signed after its own address is set,
    // and a refusal is then due to the address rule.
    EXPECT_EQ(verify(signed_artifact(a), /*loopback=*/true), want) << url;
  }
}

// Keeps one correctly signed artifact and varies only the authority key, so each error comes from
// reading the key or from using it.
TEST_F(OtaVerification, AuthorityKeyFaults) {
  const SignedClientOtaArtifact a = signed_artifact(sample_artifact());
  auto with_key = [&](std::string_view key) {
    const auto r = a.verify_with_authority_pubkey(key, kNow, false);
    return r ? std::string("ok") : r.error();
  };
  // An odd count is reported before the size is judged: 63 characters give the odd-length text,
  // while 62 decode to 31 bytes and give the size text.
  EXPECT_EQ(with_key(std::string(63, 'a')), "odd hex length");
  EXPECT_EQ(with_key(std::string(62, 'a')), "expected 32-byte hex string");
  // Blanks around the key are trimmed before it is decoded.
  EXPECT_EQ(with_key("  " + authority_.pubkey_hex() + " "), "ok");
  // y = 2 is not on the curve.
  EXPECT_EQ(with_key("02" + std::string(62, '0')),
            "bad authority pubkey: signature error: Cannot decompress Edwards point");
  // SetUp checked only the fixture's own authority, so this second one has to be checked here
  // before its key is used.
  test::OpensslAuthority other;
  ASSERT_TRUE(other.ready());
  // This key is well formed and decodes to a point, so verification gets as far as the equation
  // and fails there.
  EXPECT_EQ(with_key(other.pubkey_hex()),
            "invalid client OTA Ed25519 signature: signature error: Verification equation was not satisfied");
}

// Compatibility is decided without a signature or a clock, so the plain test suite is enough and
// no openssl tool is needed.
TEST(OtaArtifact, UiCompatibility) {
  struct Case {
    std::string_view what;
    std::function<void(SignedClientOtaArtifact&)> change;
    std::string_view native;
    std::uint32_t abi;
    bool fits;
  };
  const Case cases[] = {
      {"same line, newer build", [](auto&) {}, "0.1.8.65", 5, true},
      {"other patch", [](auto& x) { x.version = "0.1.9.1"; }, "0.1.8.65", 5, false},
      {"other abi", [](auto&) {}, "0.1.8.65", 4, false},
      {"floor above native", [](auto& x) { x.min_native_version = "0.1.8.66"; }, "0.1.8.65", 5, false},
      {"floor equal native", [](auto& x) { x.min_native_version = " 0.1.8.65 "; }, "0.1.8.65", 5, true},
      {"floor unparsable", [](auto& x) { x.min_native_version = "next"; }, "0.1.8.65", 5, true},
      {"native unparsable", [](auto&) {}, "dev", 5, false},
      {"version unparsable", [](auto& x) { x.version = "latest"; }, "0.1.8.65", 5, false},
      {"disabled", [](auto& x) { x.enabled = false; }, "0.1.8.65", 5, false},
      {"core patch", [](auto& x) { x.kind = OtaArtifactKind::CorePatch; }, "0.1.8.65", 5, false},
  };
  for (const auto& c : cases) {
    SignedClientOtaArtifact a = sample_artifact();
    c.change(a);
    EXPECT_EQ(a.is_ui_compatible_with_client(c.native, c.abi), c.fits) << c.what;
  }
}

// Written with the keys in the writer's order and without spaces, so it serves both as input and
// as the exact expected output. Its short digest and signature are fine here, because reading
// checks types and presence and leaves lengths to verification.
constexpr std::string_view kArtifactText =
    R"({"id":"a","product":"wevi-remote","kind":"ui_bundle","platform":"linux-x64","channel":"stable","version":"0.1.8.70","baseline_semver":"0.1.8","required_ipc_abi":5,"min_native_version":"","download_url":"https://x/y","sha256_hex":"ab","file_size_bytes":200,"enabled":true,"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})";

// Reads each text and compares either "ok " with the record written back or the error with its
// position. Reading accepts an object in any key order, or an array in member order.
TEST(OtaArtifact, JsonForm) {
  const std::string ok = "ok " + std::string(kArtifactText);
  // In an array that ends early, members with a default are filled first and the error names the
  // next required place. With 8 elements, min_native_version (index 8) gets its default and
  // download_url (index 9) is missing, hence "invalid length 9". With 12, enabled is filled and
  // the length given is 13. A default covers an absent member only: null for enabled or
  // min_native_version is an error. Unknown keys such as "x" are skipped.
  const std::pair<std::string_view, std::string> cases[] = {
      {kArtifactText, ok},
      // Any key order in, table order out; the two defaults fill in.
      {R"({"signature_hex":"s","expires_at_ms":2,"issued_at_ms":1,"file_size_bytes":200,"sha256_hex":"ab","download_url":"https://x/y","required_ipc_abi":5,"baseline_semver":"0.1.8","version":"0.1.8.70","channel":"stable","platform":"linux-x64","kind":{"ui_bundle":null},"product":"wevi-remote","id":"a","x":[{}]})",
       ok},
      {R"(["a","wevi-remote","ui_bundle","linux-x64","stable","0.1.8.70","0.1.8",5,"","https://x/y","ab",200,true,1,2,"s"])",
       ok},
      {R"(["a","wevi-remote","ui_bundle","linux-x64","stable","0.1.8.70","0.1.8",5])",
       "invalid length 9, expected struct SignedClientOtaArtifact with 16 elements at line 1 column 73"},
      {R"(["a","wevi-remote","ui_bundle","linux-x64","stable","0.1.8.70","0.1.8",5,"","https://x/y","ab",200])",
       "invalid length 13, expected struct SignedClientOtaArtifact with 16 elements at line 1 column 99"},
      {R"({"id":"a","kind":"full"})",
       "unknown variant `full`, expected one of `ui_bundle`, `core_patch`, `full_installer` at line 1 column 23"},
      {R"({"id":"a","enabled":null})", "invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"id":"a","min_native_version":null})", "invalid type: null, expected a string at line 1 column 35"},
      {R"({"id":"a","required_ipc_abi":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"a"})", "missing field `product` at line 1 column 10"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<SignedClientOtaArtifact>(text), want) << text;
}

TEST(OtaManifest, JsonForm) {
  const std::string artifact(kArtifactText);
  // Optional records that are absent or null are left out when written, whereas the flag, the size
  // and the file name always appear with their defaults. A null size is an error, since that
  // member has a default but is not optional. Errors inside a nested record keep the position in
  // the whole text: the missing product is reported at column 109, the closing brace of the inner
  // object.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"product":"wevi-remote","platform_slot":"linux-x64","authority_pubkey_hex":"k","recommended_action":"none"})",
       R"(ok {"product":"wevi-remote","platform_slot":"linux-x64","authority_pubkey_hex":"k","recommended_action":"none","is_major_baseline_update":false,"latest_full_size_bytes":0,"latest_full_file_name":""})"},
      {R"({"product":"p","platform_slot":"s","authority_pubkey_hex":"k","recommended_action":"ui_hot","ui_bundle":)" +
           artifact +
           R"(,"core_patch":null,"latest_full_version":"0.2.0","target_changelog":{"version":"v0.1.8.70","date":"2026-12-01","product":"p","title_zh":"修复","title_en":"Fixes"}})",
       R"(ok {"product":"p","platform_slot":"s","authority_pubkey_hex":"k","recommended_action":"ui_hot","is_major_baseline_update":false,"ui_bundle":)" +
           artifact +
           R"(,"latest_full_version":"0.2.0","latest_full_size_bytes":0,"latest_full_file_name":"","target_changelog":{"version":"v0.1.8.70","date":"2026-12-01","product":"p","title_zh":"修复","title_en":"Fixes","items_zh":[],"items_en":[]}})"},
      // The installer's signed record, kept as it came (a null one is none).
      {R"({"product":"p","platform_slot":"s","authority_pubkey_hex":"k","recommended_action":"full_installer","full_installer":)" +
           artifact + "}",
       R"(ok {"product":"p","platform_slot":"s","authority_pubkey_hex":"k","recommended_action":"full_installer","is_major_baseline_update":false,"latest_full_size_bytes":0,"latest_full_file_name":"","full_installer":)" +
           artifact + "}"},
      {R"({"product":"p","platform_slot":"s","authority_pubkey_hex":"k","recommended_action":"full_installer","full_installer":null})",
       R"(ok {"product":"p","platform_slot":"s","authority_pubkey_hex":"k","recommended_action":"full_installer","is_major_baseline_update":false,"latest_full_size_bytes":0,"latest_full_file_name":""})"},
      {R"({"product":"p","platform_slot":"s","authority_pubkey_hex":"k","recommended_action":"a","latest_full_size_bytes":null})",
       "invalid type: null, expected u64 at line 1 column 116"},
      {R"({"product":"p","platform_slot":"s","authority_pubkey_hex":"k","recommended_action":"a","ui_bundle":{"id":"a"}})",
       "missing field `product` at line 1 column 109"},
      {R"({"product":"p","platform_slot":"s","recommended_action":"a"})",
       "missing field `authority_pubkey_hex` at line 1 column 60"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<ClientOtaManifestResponse>(text), want) << text;

  // The first entry, an array, is complete, and the second lacks title_en, so the whole list
  // fails. Columns count bytes, not characters: the three Chinese characters take nine bytes,
  // which puts the closing brace of the second entry at 107 and not at 101.
  const auto list = wevi_proto::json::read_text<std::vector<PublicChangelogEntry>>(
      R"([["1.0","d","p","标题","Title",["一"],["one"]],{"version":"1.1","date":"d","product":"p","title_zh":"z"}])");
  // Stops the test if the list was read after all, because the next check asks for the error.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().to_string(), "missing field `title_en` at line 1 column 107");
}

}  // namespace
