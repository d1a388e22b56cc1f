#include "proto/unicode/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using namespace wevi_proto::unicode;

TEST(Utf8, Validity) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"plain ascii text!", true},  // whole 8-byte ASCII words, then a tail
      {"\xE2\x82\xAC", true},
      {"\xED\x9F\xBF", true},  // last scalar before the surrogates
      {"\xC3\xA9\xE4\xBD\xA0\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xC3\x28", false},          // bad continuation
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", false},  // F5 never starts a sequence
      {"\xE4\xBD", false},          // cut short
      {"\xC3", false},
      {"abcdefgh\xFF", false},  // after a whole ASCII word
      {"abcdefg\xFF", false},   // inside the first word
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

// Long ASCII runs (a file chunk's base64) are checked in wide steps: a byte
// at any place of the run, block edges included, still counts.
TEST(Utf8, LongAsciiRunsWithOneSequenceAnywhere) {
  const struct {
    std::string_view inserted;
    bool valid;
  } cases[] = {
      {"\xFF", false},         {"\x80", false},     {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},  {"\xE2\x82", false},  // cut short by the ASCII after it
      {"\xED\xA0\x80", false},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at < 300; ++at) {
      std::string text(at, 'A');
      text += c.inserted;
      text.append(300 - at, 'z');
      EXPECT_EQ(is_valid_utf8(text), c.valid) << testing::PrintToString(c.inserted) << " at " << at;
    }
  }
  EXPECT_TRUE(is_valid_utf8(std::string(1 << 20, 'Q')));
}

TEST(Utf8, LossyReplacesEachMaximalBadSubsequenceOnce) {
  EXPECT_EQ(from_utf8_lossy("\xE9"), "\xEF\xBF\xBD");
  EXPECT_EQ(from_utf8_lossy("a\xE4\xBD"
                            "b"),
            "a\xEF\xBF\xBD"
            "b");                                                      // one for the cut 3-byte sequence
  EXPECT_EQ(from_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // C0 never starts a sequence
  EXPECT_EQ(from_utf8_lossy("\xC3\xA9"), "\xC3\xA9");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space(" \t\n a b \r"), "a b");
  EXPECT_EQ(trim_white_space("\xE3\x80\x80x\xC2\xA0"), "x");      // U+3000 and U+00A0
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("\xFFx "), "\xFFx");
  EXPECT_EQ(trim_white_space("\u3000\t a b \u00a0\n"), "a b");
  EXPECT_EQ(trim_white_space("\u2028"), "");
  EXPECT_EQ(trim_white_space("\u00e9 "), "\u00e9");
}

}  // namespace
