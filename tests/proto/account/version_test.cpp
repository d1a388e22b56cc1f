// Version quads, the strict "newer than", and the control-centre origin.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "proto/account/control_origin.hpp"
#include "proto/account/secret_text.hpp"
#include "proto/account/version.hpp"
#include "proto/json/record.hpp"

namespace {

using namespace wevi_proto::cloud;

TEST(VersionQuad, ParsesTheUpdatePathsVersionTexts) {
  // Outer white space goes first, then any leading v or V, and the text is cut at the first - or
  // +. What remains must be two to four decimal numbers, and absent ones count as 0. "-1.2" is
  // therefore cut down to nothing and refused. Each number must fit 32 bits: leading zeros do no
  // harm, 4294967296 is one too many, and the twenty nines exceed even 64 bits, so a plain sum
  // would wrap.
  const std::pair<std::string_view, std::optional<VersionQuad>> cases[] = {
      {"1.2", VersionQuad{1, 2, 0, 0}},
      {"v1.2.3", VersionQuad{1, 2, 3, 0}},
      {" V1.2.3.4 ", VersionQuad{1, 2, 3, 4}},
      {"vV1.2", VersionQuad{1, 2, 0, 0}},
      {"01.002", VersionQuad{1, 2, 0, 0}},
      {"4294967295.0", VersionQuad{4294967295u, 0, 0, 0}},
      {"00000000004294967295.1", VersionQuad{4294967295u, 1, 0, 0}},
      {"1.2.3-beta.1", VersionQuad{1, 2, 3, 0}},
      {"1.2.3+build.7", VersionQuad{1, 2, 3, 0}},
      {"1.2.3 -rc", VersionQuad{1, 2, 3, 0}},
      {"1.2.3.4-5", VersionQuad{1, 2, 3, 4}},
      {"\u00a01.2\u3000", VersionQuad{1, 2, 0, 0}},  // Unicode white space
      {"", std::nullopt},
      {"1", std::nullopt},
      {"v", std::nullopt},
      {"-1.2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1 .2", std::nullopt},
      {"+1.2", std::nullopt},
      {"4294967296.0", std::nullopt},
      {"1.99999999999999999999", std::nullopt},
  };
  // The quotes in the message make blanks and the empty text visible when a row fails.
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version_quad(text), want) << "'" << text << "'";
}

TEST(VersionQuad, NewerIsStrictAndFieldByField) {
  struct Case {
    std::string_view candidate, reference;
    bool newer;
  };
  // Numbers are compared as numbers and from the left, so 1.10 is newer than 1.9 and 0066 counts
  // as 66, above 65. Suffixes are ignored, which makes "1.2.3-rc" and "1.2.3+b" equal. If either
  // side cannot be parsed the answer is false, so false does not mean that the candidate is older.
  const Case cases[] = {
      {"1.2.3", "1.2.3", false},
      {"1.2.3-rc", "1.2.3+b", false},
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"1.2.3.1", "1.2.3", true},
      {"2.0", "1.99.99.99", true},
      {"0.1.8.0066", "0.1.8.65", true},
      {"x", "1.0", false},
      {"1.0", "x", false},
      {"x", "x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_newer_semver(c.candidate, c.reference), c.newer) << c.candidate << " vs " << c.reference;
}

TEST(ControlCenterOrigin, PrivateCloudsServeTheirOwnAndBuiltinsFallBackToTheProduct) {
  // Expected values come from the constants themselves, so the test still holds when an address
  // changes.
  const std::string remote(BUILTIN_CONTROL_API_BASE);
  const std::string general(BUILTIN_GENERAL_CONTROL_CENTER);
  std::string shouting(BUILTIN_PUBLIC_API_BASE);
  // Passing a negative char to toupper is undefined, hence the cast to unsigned char first.
  for (char& c : shouting) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string_view product;
    std::optional<std::string> base;
    std::string want;
  };
  // Blanks are trimmed first and trailing slashes second, with no further trim. " /// " ends up
  // empty and counts as no base, whereas "/ /" keeps "/ ". A built-in base is recognised in any
  // letter case and gives the origin of the product, but a private one is returned with its own
  // capitals.
  const Case cases[] = {
      {"wevi-remote", std::nullopt, remote},
      {"", std::nullopt, remote},
      {"wevivm", std::nullopt, general},
      {"  WeviVM ", std::nullopt, general},
      {"wevivm", std::string(""), general},
      {"wevi-remote", shouting + "//", remote},
      {"wevivm", " " + std::string(BUILTIN_CLOUD_BASE) + "/ ", general},
      {"wevi-remote", std::string(" /// "), remote},
      {"wevi-remote", std::string("///"), remote},
      {"wevi-remote", std::string("/ /"), "/ "},
      {"wevivm", std::string("  http://Cloud.Local:8080/Base//  "), "http://Cloud.Local:8080/Base"},
  };
  for (const auto& c : cases) {
    // The view points into the table row, which outlives the call.
    const std::optional<std::string_view> base = c.base ? std::optional<std::string_view>(*c.base) : std::nullopt;
    EXPECT_EQ(resolve_control_center_origin_for_product(c.product, base), c.want)
        << c.product << " / " << c.base.value_or("<none>");
  }
}

TEST(SecretText, IsAPlainStringInJsonAndHiddenInTheDebugForm) {
  const auto read = wevi_proto::json::read_text<SecretText>(R"("tok\"en")");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, "tok\"en");
  EXPECT_EQ(wevi_proto::json::write_text(*read), R"("tok\"en")");
  // Only the debug form hides the value. Writing JSON must keep it, since that is how the secret
  // travels.
  EXPECT_EQ(wevi_proto::json::debug_text(*read), "<redacted>");
  // An empty secret is shown as an empty string, so a log can tell one that was never set from one
  // that is hidden.
  EXPECT_EQ(wevi_proto::json::debug_text(SecretText{}), "\"\"");
  EXPECT_EQ(wevi_proto::json::read_text<SecretText>("5").error().to_string(),
            "invalid type: integer `5`, expected a string at line 1 column 1");
}

}  // namespace
