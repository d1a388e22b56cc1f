// QR login, single sign-on and enrolment records.
#include <gtest/gtest.h>

#include "proto/account_signin/enroll.hpp"
#include "proto/account_signin/qr.hpp"
#include "proto/account_signin/sso.hpp"
#include "proto/cloud/support.hpp"
#include "proto/cloud_util/digest.hpp"

namespace {

using namespace wevi_proto::cloud;
using test::outcome;
using wevi_proto::json::write_text;

// A complete login reply in the order and form of the writer, so it can be embedded in an input
// and expected unchanged in the output. It is 311 characters long, and an expected error column
// further down depends on that length.
constexpr std::string_view kLogin =
    R"({"user_id":"u","email":"e","display_name":"n","avatar":"","access_token":"at","refresh_token":"rt","lease":{"lease_id":"L","user_id":"u","email":"e","device_id":"d","node_kind":"linux_desktop","display_name":"n","os_platform":"linux","public_key_hex":"k","issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"}})";

// Places the login text between a head and a tail, where the default tail closes one enclosing
// object. The result is a new string, so tables that hold it use std::string, since a string_view
// would dangle once the temporary is gone.
std::string with_login(std::string_view head, std::string_view tail = "}") {
  return std::string(head) + std::string(kLogin) + std::string(tail);
}

// The status of a QR challenge and of a single sign-on ticket share their
// shape: only the status is required, every other member has a default.
template <class Status>
void status_cases(std::string_view name, std::string_view email_key, std::string_view name_key) {
  // The two keys become strings so they can be joined into the JSON texts, and the record's name
  // is needed because a length error quotes it.
  const std::string e(email_key), n(name_key), expect = "struct " + std::string(name);
  // A null email, name or login counts as absent and is not written, while a null trust_mode is an
  // error. An idle time of 0 is kept and not replaced by the default 30. In arrays, ["expired"] is
  // enough because the other five members can be filled in, but [] lacks the status and fails with
  // length 0. A seventh element is reported as trailing characters. 4294967296 is 2^32, one above
  // what a u32 holds. The status itself is free text, so "x" is read without complaint.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"status":"pending"})", R"(ok {"status":"pending","trust_mode":"trusted","idle_timeout_mins":30})"},
      {R"({"status":"x",")" + e + R"(":null,")" + n + R"(":"phone","login":null})",
       R"(ok {"status":"x",")" + n + R"(":"phone","trust_mode":"trusted","idle_timeout_mins":30})"},
      {with_login(R"({"status":"confirmed","trust_mode":"temporary","idle_timeout_mins":0,")" + e +
                  R"(":"a@b","login":)"),
       with_login(R"(ok {"status":"confirmed",")" + e +
                  R"(":"a@b","trust_mode":"temporary","idle_timeout_mins":0,"login":)")},
      {R"({"status":"s","trust_mode":null})", "invalid type: null, expected string or map at line 1 column 31"},
      {R"({"status":"s","trust_mode":"Trusted"})",
       "unknown variant `Trusted`, expected one of `trusted`, `temporary` at line 1 column 36"},
      {R"({"status":"s","idle_timeout_mins":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 36"},
      {R"({"status":"s","idle_timeout_mins":1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 37"},
      {R"({"status":"s","idle_timeout_mins":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 44"},
      {R"({"status":"s","login":{"user_id":"u"}})", "missing field `email` at line 1 column 37"},
      {R"({"status":"a","status":"a"})", "duplicate field `status` at line 1 column 22"},
      {R"({"login":null})", "missing field `status` at line 1 column 14"},
      {R"(["expired"])", R"(ok {"status":"expired","trust_mode":"trusted","idle_timeout_mins":30})"},
      {"[]", "invalid length 0, expected " + expect + " with 6 elements at line 1 column 2"},
      {R"(["s",null,null,"trusted",30,null,7])", "trailing characters at line 1 column 34"},
      {R"({"status":"s"} x)", "trailing characters at line 1 column 16"},
  };
  // outcome gives "ok " and the record written again, or the error text, so both kinds of row
  // share one comparison.
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<Status>(text), want) << text;
}

TEST(QrRecords, StatusReader) {
  // Only the names of the email and name members set this record apart from the sign-on one, so
  // they are passed in with the type's name.
  status_cases<CloudQrStatusResponse>("CloudQrStatusResponse", "scanner_email", "scanner_name");
}
TEST(SsoRecords, PollReader) {
  // Runs the same rows for the sign-on ticket. A default or a position that changes in just one of
  // the two records therefore shows up here or in the QR test.
  status_cases<CloudAppSsoPollResponse>("CloudAppSsoPollResponse", "approved_email", "approved_name");
}

TEST(QrRecords, CreateAndConfirm) {
  // None of the three members has a default: an object without secret fails at its closing brace,
  // and an array of two fails with length 2. A repeated key is refused as soon as it is read, even
  // with another value.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"qr_id":"q","secret":"s","expires_at_ms":9})", R"(ok {"qr_id":"q","secret":"s","expires_at_ms":9})"},
      {R"({"qr_id":"q","expires_at_ms":9})", "missing field `secret` at line 1 column 31"},
      {R"(["q","s"])", "invalid length 2, expected struct CloudQrCreateResponse with 3 elements at line 1 column 9"},
      {R"({"qr_id":"q","qr_id":"r"})", "duplicate field `qr_id` at line 1 column 20"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<CloudQrCreateResponse>(text), want) << text;
  // outcome gives back text only, so the record is read once more to have the value for the debug
  // form.
  const auto created =
      wevi_proto::json::read_text<CloudQrCreateResponse>(R"({"qr_id":"q","secret":"s","expires_at_ms":9})");
  ASSERT_TRUE(created);
  // The debug form hides the secret, while the JSON form in the first row of the table carries it
  // in full.
  EXPECT_EQ(wevi_proto::json::debug_text(*created),
            R"(CloudQrCreateResponse { qr_id: "q", secret: <redacted>, expires_at_ms: 9 })");

  // An idle time of zero is written out. If it were left out, a reader with the default of 30
  // would take it for 30.
  EXPECT_EQ(write_text(CloudQrConfirmRequest{DeviceTrustMode::Trusted, 0}),
            R"({"trust_mode":"trusted","idle_timeout_mins":0})");
  // node_kind is deliberately not set: the expected text shows that it defaults to linux_desktop
  // and is still sent.
  CloudQrCreateRequest req;
  req.device_id = "d";
  req.device_name = "n";
  req.os_platform = "linux";
  req.public_key_hex = "k";
  EXPECT_EQ(
      write_text(req),
      R"({"device_id":"d","device_name":"n","os_platform":"linux","node_kind":"linux_desktop","public_key_hex":"k"})");
}

// Covers the two requests of one sign-on: the start request carries a digest of the verifier and
// the poll request the verifier itself.
TEST(SsoRecords, StartAndPollBodies) {
  const std::string verifier(64, 'c');
  CloudAppSsoStartRequest start;
  start.product = "wevi-remote";
  // The digest is taken over the text as it stands, and not over the 32 bytes that the hex would
  // decode to. Hashing the decoded bytes would give another challenge for the same verifier.
  start.code_challenge_sha256 = sha256_hex_str(verifier);  // over the 64 hex characters
  start.device_id = "d";
  start.device_name = "n";
  start.os_platform = "linux";
  // Differs from the default linux_desktop that other requests here show, so the expected text
  // proves that the value set is the one written.
  start.node_kind = wevi_proto::ZivaraNodeKind::LinuxServer;
  start.public_key_hex = "k";
  // The part that both writes of the start request share. It ends after node_kind, because the
  // flavour, when set, comes next and before the public key.
  const std::string head = R"({"product":"wevi-remote","code_challenge_sha256":")" + start.code_challenge_sha256 +
                           R"(","device_id":"d","device_name":"n","os_platform":"linux","node_kind":"linux_server",)";
  // Provider hint, port and flavour are still unset and must be missing altogether, not written as
  // null.
  EXPECT_EQ(write_text(start), head + R"("public_key_hex":"k"})");
  // Once set, the three optional members do not go in as one group: the flavour goes ahead of
  // public_key_hex, the hint and the port after it.
  start.provider_hint = "github";
  start.loopback_port = 17590;
  start.apk_flavor = wevi_proto::AndroidApkFlavor::Agent;
  EXPECT_EQ(write_text(start),
            head + R"("apk_flavor":"agent","public_key_hex":"k","provider_hint":"github","loopback_port":17590})");

  // Here the verifier has to appear in clear, since the receiver needs it to recompute the digest
  // sent at the start.
  EXPECT_EQ(write_text(CloudAppSsoPollRequest{verifier, "d"}),
            R"({"code_verifier":")" + verifier + R"(","device_id":"d"})");
  // The same request in debug form hides the verifier but still shows the device.
  EXPECT_EQ(wevi_proto::json::debug_text(CloudAppSsoPollRequest{verifier, "d"}),
            R"(CloudAppSsoPollRequest { code_verifier: <redacted>, device_id: "d" })");
}

TEST(SsoRecords, StartReplyAndProviders) {
  // A missing provider list becomes an empty one and is written as [], but null is refused. When
  // several members are missing, the first in member order is named: the row without ticket_id
  // also lacks expires_at_ms, yet only ticket_id is reported. A value of the wrong type is
  // reported while reading, before missing members are looked for, so 1.5 fails by itself at
  // column 20.
  const std::pair<std::string_view, std::string_view> starts[] = {
      {R"({"ticket_id":"t","verification_code":"v","authorize_url":"https://a","control_origin":"https://o","expires_at_ms":5})",
       R"(ok {"ticket_id":"t","verification_code":"v","authorize_url":"https://a","control_origin":"https://o","expires_at_ms":5,"oauth_providers":[]})"},
      {R"(["t","v","a","o",5,[["gh","GitHub"]]])",
       R"(ok {"ticket_id":"t","verification_code":"v","authorize_url":"a","control_origin":"o","expires_at_ms":5,"oauth_providers":[{"provider_code":"gh","display_name":"GitHub","icon_url":""}]})"},
      {R"(["t","v","a","o"])",
       "invalid length 4, expected struct CloudAppSsoStartResponse with 6 elements at line 1 column 17"},
      {R"({"ticket_id":"t","authorize_url":"a","control_origin":"o","expires_at_ms":5})",
       "missing field `verification_code` at line 1 column 76"},
      {R"({"verification_code":"v","authorize_url":"a","control_origin":"o"})",
       "missing field `ticket_id` at line 1 column 66"},
      {R"({"ticket_id":"t","verification_code":"v","authorize_url":"a","control_origin":"o","expires_at_ms":5,"oauth_providers":null})",
       "invalid type: null, expected a sequence at line 1 column 122"},
      {R"({"expires_at_ms":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
  };
  for (const auto& [text, want] : starts) EXPECT_EQ(outcome<CloudAppSsoStartResponse>(text), want) << text;

  using Providers = std::vector<PublicOAuthProviderBrief>;
  // Entries may be objects or arrays, even mixed within one list, and the output is always in
  // object form. The icon address defaults to an empty string when absent but may not be null, and
  // the unknown member "note" is dropped. The list must be a plain array: an object that wraps it
  // is refused.
  const std::pair<std::string_view, std::string_view> lists[] = {
      {"[]", "ok []"},
      {R"([{"provider_code":"gh","display_name":"GitHub","note":1},["wx","微信","https://i/wx.png"]])",
       R"(ok [{"provider_code":"gh","display_name":"GitHub","icon_url":""},{"provider_code":"wx","display_name":"微信","icon_url":"https://i/wx.png"}])"},
      {R"([{"provider_code":"gh","display_name":"GitHub","icon_url":null}])",
       "invalid type: null, expected a string at line 1 column 62"},
      {R"([["gh"]])", "invalid length 1, expected struct PublicOAuthProviderBrief with 3 elements at line 1 column 7"},
      {R"({"providers":[]})", "invalid type: map, expected a sequence at line 1 column 16"},
      {"null", "invalid type: null, expected a sequence at line 1 column 4"},
  };
  for (const auto& [text, want] : lists) EXPECT_EQ(outcome<Providers>(text), want) << text;
}

TEST(EnrollRecords, BodiesAndReplies) {
  // Name and lifetime are optional and left out when unset, while allow_mcp is always written,
  // even when false.
  EXPECT_EQ(write_text(CloudDeviceEnrollCreateRequest{}), R"({"allow_mcp":false})");
  // The values are given by position, so this depends on the order of the members: name, lifetime,
  // permission.
  EXPECT_EQ(write_text(CloudDeviceEnrollCreateRequest{"lab", 600, true}),
            R"({"preset_name":"lab","ttl_secs":600,"allow_mcp":true})");
  // As with the QR request, node_kind is left unset here and must still be sent as linux_desktop.
  CloudDeviceEnrollRedeemRequest redeem;
  redeem.enroll_token = "tok";
  redeem.device_id = "d";
  redeem.device_name = "n";
  redeem.os_platform = "linux";
  redeem.public_key_hex = "k";
  EXPECT_EQ(
      write_text(redeem),
      R"({"enroll_token":"tok","device_id":"d","device_name":"n","os_platform":"linux","node_kind":"linux_desktop","public_key_hex":"k"})");

  // The token and the expiry are required, so ["t",5] is the shortest array that passes and ["t"]
  // fails with length 1. A null preset_name counts as absent, but allow_mcp must be a real
  // boolean: neither "true", 1 nor null is converted. A negative expiry is a wrong value and a
  // fractional one a wrong type, hence the two different texts.
  const std::pair<std::string_view, std::string_view> created[] = {
      {R"({"enroll_token":"t","expires_at_ms":5})", R"(ok {"enroll_token":"t","expires_at_ms":5,"allow_mcp":false})"},
      {R"(["t",5])", R"(ok {"enroll_token":"t","expires_at_ms":5,"allow_mcp":false})"},
      {R"(["t",5,"lab",true])", R"(ok {"enroll_token":"t","expires_at_ms":5,"preset_name":"lab","allow_mcp":true})"},
      {R"({"enroll_token":"t","expires_at_ms":5,"preset_name":null})",
       R"(ok {"enroll_token":"t","expires_at_ms":5,"allow_mcp":false})"},
      {R"(["t"])",
       "invalid length 1, expected struct CloudDeviceEnrollCreateResponse with 4 elements at line 1 column 5"},
      {"[]", "invalid length 0, expected struct CloudDeviceEnrollCreateResponse with 4 elements at line 1 column 2"},
      {R"({"preset_name":"x"})", "missing field `enroll_token` at line 1 column 19"},
      {R"({"allow_mcp":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 19"},
      {R"({"allow_mcp":1})", "invalid type: integer `1`, expected a boolean at line 1 column 14"},
      {R"({"allow_mcp":null})", "invalid type: null, expected a boolean at line 1 column 17"},
      {R"({"expires_at_ms":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 19"},
      {R"({"expires_at_ms":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 20"},
  };
  for (const auto& [text, want] : created) EXPECT_EQ(outcome<CloudDeviceEnrollCreateResponse>(text), want) << text;

  // The login is required, so null is an error here, unlike in the status records. The duplicate
  // key is reported right after its name, before its value is read: 9 characters of head, 311 of
  // login text and 8 for the comma and the second "login" give column 328. Faults inside the login
  // carry their position in the whole text.
  const std::pair<std::string, std::string> redeemed[] = {
      {with_login(R"({"note":1,"login":)"), with_login(R"(ok {"login":)", R"(,"allow_mcp":false})")},
      {with_login("[", R"(,"p",true])"), with_login(R"(ok {"login":)", R"(,"preset_name":"p","allow_mcp":true})")},
      {R"({"preset_name":"p"})", "missing field `login` at line 1 column 19"},
      {R"({"login":null})", "invalid type: null, expected struct CloudLoginResponse at line 1 column 13"},
      {R"({"login":{"user_id":"u"}})", "missing field `email` at line 1 column 24"},
      {with_login(R"({"login":)", R"(,"login":{}})"), "duplicate field `login` at line 1 column 328"},
  };
  for (const auto& [text, want] : redeemed) EXPECT_EQ(outcome<CloudDeviceEnrollRedeemResponse>(text), want) << text;
}

}  // namespace
