// The nesting check of raw messages: its rules on short texts, and the block-wise scan
// against the byte-by-byte rules where block scans usually go wrong (escapes, runs of
// backslashes and quotes on a 32- or 64-byte edge, the limit, unterminated strings,
// bytes that are no text), each placed at every offset around the block edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "zivara/mcp_core/engine.hpp"

namespace {

namespace mc = wevi_zivara::mcp_core;

TEST(CheckJsonDepth, CountsBracketsOutsideStrings) {
  const auto open = [](int n, char c = '[') { return std::string(n, c); };
  struct Case {
    std::string text;
    bool too_deep;
  } cases[] = {
      {"", false},
      {open(32), false},
      {open(33), true},
      {open(16, '{') + open(17), true},
      {open(32) + "]" + "[", false},
      {open(32) + "]" + "[[", true},
      {"]]]]]]" + open(32), false},  // never below zero
      {"]]]]]]" + open(33), true},
      {"\"" + open(40) + "\"", false},
      {"\"\\\"" + open(40) + "\"", false},      // an escaped quote stays in the string
      {"\"\\\\\"" + open(33), true},            // an escaped backslash does not escape the quote
      {"\"\\\\\\\"" + open(40) + "\"", false},  // three backslashes: the quote is escaped
      {"\"unterminated " + open(40), false},
      {"{\"a\":\"x\"," + open(32), true},
  };
  for (const auto& c : cases) EXPECT_EQ(mc::check_json_depth(c.text), c.too_deep) << c.text;
}

// The block-wise scan answers as the byte-by-byte rules on any text, malformed too:
// random texts of quotes, backslashes, brackets and letters, long enough to span blocks.
TEST(CheckJsonDepth, BlockScanAgreesWithTheByteRules) {
  std::mt19937 rng(20261217);
  const std::string alphabets[] = {"\"\\[]{}a", "[[[[{]}\"\\ab", "\\\\\\\"[{x", "[{]}[{"};
  int deep = 0;
  for (int n = 0; n < 20'000; ++n) {
    const std::string& alphabet = alphabets[n % 4];
    std::string text(std::uniform_int_distribution<std::size_t>(0, 400)(rng), ' ');
    for (char& c : text) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    const bool want = mc::check_json_depth_plain(text);
    deep += want;
    ASSERT_EQ(mc::check_json_depth(text), want) << text;
  }
  EXPECT_GT(deep, 1000) << "too few texts reach the limit to compare";
  EXPECT_LT(deep, 19'000);
}

struct EdgeCase {
  const char* what;
  std::string before;  // "\"" opens a string just before the piece
  std::string piece;
  std::string after;
  bool too_deep;
};

// Each piece lands on every offset from 0 to 200, so its bytes straddle the edges at 32,
// 64, 128 and 192: after spaces outside a string, and (for a piece in a string) after
// letters inside it, where whole blocks lie in the string.
TEST(CheckJsonDepth, PiecesOnEveryBlockEdgeAnswerAsTheByteRules) {
  using namespace std::string_literals;
  const std::string deep(33, '['), limit(32, '[');
  const auto run = [](int n) { return std::string(n, '\\'); };
  const EdgeCase cases[] = {
      {"an escaped quote keeps the string", "\"", "\\\"", deep + "\"", false},
      {"an escaped backslash, then the quote ends it", "\"", "\\\\\"", deep, true},
      {"three backslashes escape the quote", "\"", "\\\\\\\"", deep + "\"", false},
      {"four do not", "\"", "\\\\\\\\\"", deep, true},
      {"an odd run of 63 escapes", "\"", run(63) + "\"", deep + "\"", false},
      {"an even run of 64 does not", "\"", run(64) + "\"", deep, true},
      {"an odd run of 65 escapes", "\"", run(65) + "\"", deep + "\"", false},
      {"an even run of 128 does not", "\"", run(128) + "\"", deep, true},
      {"an odd run of 201 escapes", "\"", run(201) + "\"", deep + "\"", false},
      {"escaped quotes one after another", "\"", "\\\"\\\"\\\"\\\"x\\\"", deep + "\"", false},
      {"a run of two after a letter, then the quote ends it", "\"", "a\\\\\"", deep, true},
      {"the string ends at a plain quote", "\"", "\"", deep, true},
      {"escaped letters, then the end", "\"", "\\n\\t\\u0022\"", deep, true},
      {"the string ends at the last byte", "\"", "\\\\\"", "", false},
      {"unterminated, ending in a backslash", "\"", "[[[[\\", "", false},
      {"unterminated, ending in an escaped quote", "\"", "\\\"", deep, false},
      {"brackets inside a string", "\"", deep + "]]]" + deep, "\"" + limit, false},
      {"brackets inside, then one too many outside", "\"", deep + "\"", deep, true},
      {"depth at the limit", "", limit, "", false},
      {"one over the limit", "", limit + "{", "", true},
      {"at the limit, one back, then over", "", limit + "}[", "[", true},
      {"at the limit after closes below zero", "", "]]}}" + limit, "", false},
      {"closes and opens in one block, to the limit", "", std::string(20, '[') + "]]]]" + std::string(16, '{'), "",
       false},
      {"closes and opens in one block, one over", "", std::string(20, '[') + "]]]]" + std::string(17, '{'), "", true},
      {"a backslash outside a string escapes nothing", "", "\\\"", deep, false},
      {"backslashes outside, then a string", "", "\\\\ \"x\"", deep, true},
      {"backslashes outside, next to brackets", "", "[\\[\\]\\", deep, true},
      {"bytes that are no text, in a string", "\"", "\xff\x00\xdb\xfb\xdd\xfd\\\xc3\xa9\""s, deep, true},
      {"bytes that are no text, outside", "", "\xdb\xfb\xdd\xfd\x00\x80"s + limit, "", false},
      {"an escape of the first byte of a character", "\"", "\\\xc3\xa9\"", deep, true},
  };
  std::size_t compared = 0;
  for (const auto& c : cases) {
    for (const bool inside : {false, true}) {
      if (inside && c.before.empty()) continue;
      for (std::size_t offset = 0; offset <= 200; ++offset) {
        const std::string text = inside ? c.before + std::string(offset, 'a') + c.piece + c.after
                                        : std::string(offset, ' ') + c.before + c.piece + c.after;
        SCOPED_TRACE(std::string(c.what) + (inside ? ", in a string" : "") + ", offset " + std::to_string(offset));
        ASSERT_EQ(mc::check_json_depth_plain(text), c.too_deep) << "the byte rules";
        ASSERT_EQ(mc::check_json_depth(text), c.too_deep) << "the block scan";
        ++compared;
      }
    }
  }
  const auto in_strings =
      std::count_if(std::begin(cases), std::end(cases), [](const auto& c) { return !c.before.empty(); });
  EXPECT_EQ(compared, 201 * (std::size(cases) + in_strings));
}

// A message of the largest size whose string holds escaped quotes and brackets, then the
// limit or one more outside it.
TEST(CheckJsonDepth, LargeMessageWithEscapedQuotes) {
  std::string text = "{\"content\":\"";
  while (text.size() < 512 * 1024 - 200) text += "say \\\"hi\\\" to [the] {world} and \\\\ back\\n";
  for (const bool over : {false, true}) {
    const std::string whole = text + "\"," + std::string(over ? 32 : 31, '[');
    EXPECT_EQ(mc::check_json_depth_plain(whole), over);
    EXPECT_EQ(mc::check_json_depth(whole), over);
  }
}

}  // namespace
