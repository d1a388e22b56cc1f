// Trusted controller entries and security audit records.
#include "proto/target/trust_records.hpp"

#include <limits>

#include "proto/cloud_util/digest.hpp"
#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

// RFC 8032's first test key. Its fingerprint is the first 6 bytes of the
// SHA-256 of the 32 raw key bytes, in upper case, grouped in fours; coreutils'
// sha256sum gives 21fe31dfa154... for those bytes.
constexpr std::string_view kKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

const Obj kEntry = {{"controller_id", R"("ctl-1")"},
                    {"pubkey_hex", "\"" + std::string(kKeyHex) + "\""},
                    {"pubkey_fingerprint", R"("21FE-31DF-A154")"},
                    {"display_name", R"("Laptop")"},
                    {"platform", R"("linux")"},
                    {"allowed_scopes", R"(["desktop_view","file_transfer"])"},
                    {"created_at_ms", "1700000000000"},
                    {"last_used_at_ms", "1700000000001"},
                    {"expires_at_ms", "1707776000001"}};

TEST(TrustedControllerEntry, WritesNineKeysInOrder) {
  auto e = read_both<TrustedControllerEntry>(kEntry.text());
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(json::write_text(*e), kEntry.text());
  expect_round_trips(*e);
  const TrustedControllerEntry copy = *e;
  e->allowed_scopes.push_back("*");
  EXPECT_NE(copy, *e);
}

TEST(TrustedControllerEntry, FingerprintOfAKnownKey) {
  // The digest of the decoded key, by our SHA-256, gives the stored form.
  std::string raw;
  for (std::size_t i = 0; i < kKeyHex.size(); i += 2)
    raw.push_back(static_cast<char>(std::stoi(std::string(kKeyHex.substr(i, 2)), nullptr, 16)));
  std::string digest = cloud::sha256_hex_str(raw).substr(0, 12);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string fingerprint = digest.substr(0, 4) + "-" + digest.substr(4, 4) + "-" + digest.substr(8, 4);
  EXPECT_EQ(fingerprint, "21FE-31DF-A154");
  EXPECT_EQ(read_both<TrustedControllerEntry>(kEntry.text())->pubkey_fingerprint, fingerprint);
}

TEST(TrustedControllerEntry, ReaderTable) {
  expect_outcomes<TrustedControllerEntry>({
      {kEntry.drop("allowed_scopes").text(), "ok"},
      {kEntry.set("allowed_scopes", "null").text(), "invalid type: null, expected a sequence"},
      {kEntry.drop("expires_at_ms").text(), "missing field `expires_at_ms`"},
      {kEntry.drop("pubkey_fingerprint").drop("platform").text(), "missing field `pubkey_fingerprint`"},
      {kEntry.set("controller_id", "null").text(), "invalid type: null, expected a string"},
      {kEntry.set("expires_at_ms", "0").text(), "ok"},
      {kEntry.set("expires_at_ms", "18446744073709551615").text(), "ok"},
      {kEntry.set("expires_at_ms", "18446744073709551616").text(),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {kEntry.set("created_at_ms", "-5").text(), "invalid value: integer `-5`, expected u64"},
      {kEntry.set("created_at_ms", "1.5").text(), "invalid type: floating point `1.5`, expected u64"},
      {kEntry.set("unknown", "true").text(), "ok"},
      {"\"entry\"", "invalid type: string \"entry\", expected struct TrustedControllerEntry"},
      {"null", "invalid type: null, expected struct TrustedControllerEntry"},
  });
  auto no_scopes = read_both<TrustedControllerEntry>(kEntry.drop("allowed_scopes").set("unknown", "1").text());
  ASSERT_TRUE(no_scopes);
  EXPECT_TRUE(no_scopes->allowed_scopes.empty());
  EXPECT_NE(json::write_text(*no_scopes).find(R"("allowed_scopes":[],)"), std::string::npos);
  EXPECT_EQ(json::write_text(*no_scopes).find("unknown"), std::string::npos);
  auto max = read_both<TrustedControllerEntry>(kEntry.set("expires_at_ms", "18446744073709551615").text());
  ASSERT_TRUE(max);
  EXPECT_EQ(max->expires_at_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(json::write_text(*max).ends_with(R"("expires_at_ms":18446744073709551615})"));
  // One bad entry fails the list.
  EXPECT_EQ(
      outcome<std::vector<TrustedControllerEntry>>("[" + kEntry.text() + "," + kEntry.drop("pubkey_hex").text() + "]"),
      "missing field `pubkey_hex`");
}

TEST(TrustedControllerEntry, ScopeCheck) {
  TrustedControllerEntry e;
  e.allowed_scopes = default_trusted_controller_scopes();
  EXPECT_EQ(e.allowed_scopes,
            (std::vector<std::string>{"desktop_view", "desktop_control", "terminal_exec", "file_transfer"}));
  EXPECT_TRUE(trusted_controller_allows(e, "terminal_exec"));
  EXPECT_FALSE(trusted_controller_allows(e, "Terminal_Exec"));
  EXPECT_FALSE(trusted_controller_allows(e, "clipboard"));
  e.allowed_scopes = {"*"};
  for (std::string_view s : {"clipboard", "desktop_view", "", "anything"}) EXPECT_TRUE(trusted_controller_allows(e, s));
  e.allowed_scopes.clear();
  EXPECT_FALSE(trusted_controller_allows(e, "desktop_view"));
}

TEST(SecurityAuditRecord, DetailLeftOutWhenAbsent) {
  SecurityAuditRecord r{1700000000000, "pin_failed", "s-1", std::nullopt};
  EXPECT_EQ(json::write_text(r), R"({"ts_ms":1700000000000,"event":"pin_failed","session_id":"s-1"})");
  expect_round_trips(r);
  r.detail = "line one\nline two";
  const std::string text = json::write_text(r);
  EXPECT_EQ(text, R"({"ts_ms":1700000000000,"event":"pin_failed","session_id":"s-1","detail":"line one\nline two"})");
  EXPECT_EQ(text.find('\n'), std::string::npos);
  expect_round_trips(r);

  expect_outcomes<SecurityAuditRecord>({
      {R"({"ts_ms":1,"event":"e","session_id":"s","detail":null})", "ok"},
      {R"({"ts_ms":1,"event":"e","session_id":"s","other":[1]})", "ok"},
      {R"({"ts_ms":1,"event":"e"})", "missing field `session_id`"},
      {R"({"ts_ms":null,"event":"e","session_id":"s"})", "invalid type: null, expected u64"},
      {R"({"ts_ms":1,"event":"e","session_id":"s","detail":1})", "invalid type: integer `1`, expected a string"},
      {"7", "invalid type: integer `7`, expected struct SecurityAuditRecord"},
  });
  auto null_detail = read_both<SecurityAuditRecord>(R"({"ts_ms":1,"event":"e","session_id":"s","detail":null})");
  ASSERT_TRUE(null_detail);
  EXPECT_EQ(json::write_text(*null_detail), R"({"ts_ms":1,"event":"e","session_id":"s"})");
}

}  // namespace
}  // namespace wevi_proto::test
