#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "proto/diag/clock.hpp"
#include "proto/diag/level.hpp"
#include "proto/diag/text.hpp"

namespace wevi_proto::diag {
namespace {

TEST(DiagLevelParse, ReadsWordsFromOutside) {
  struct Case {
    const char* word;
    DiagLevel level;
  };
  for (const auto& c : {Case{"  Warning ", DiagLevel::Warn}, Case{"warn", DiagLevel::Warn},
                        Case{"FATAL", DiagLevel::Error}, Case{"err", DiagLevel::Error}, Case{"Error", DiagLevel::Error},
                        Case{"debug", DiagLevel::Info}, Case{"", DiagLevel::Info}, Case{"warnings", DiagLevel::Info}}) {
    EXPECT_EQ(parse_diag_level(c.word), c.level) << '"' << c.word << '"';
  }
}

TEST(DiagText, CutsByScalarValues) {
  const std::string text = "a\u00e9\u20ac\U0001F600b";  // 1, 2, 3, 4 and 1 bytes
  EXPECT_EQ(count_scalars(text), 5u);
  EXPECT_EQ(first_scalars(text, 3), "a\u00e9\u20ac");
  EXPECT_EQ(last_scalars(text, 2), "\U0001F600b");
  EXPECT_EQ(first_scalars(text, 10), text);
  EXPECT_EQ(last_scalars(text, 10), text);
}

TEST(DiagText, ReplacesInvalidBytes) {
  EXPECT_EQ(sanitize_utf8("ok \u00e9"), "ok \u00e9");
  EXPECT_EQ(sanitize_utf8("a\xff"
                          "b"),
            "a\uFFFDb");
  EXPECT_EQ(sanitize_utf8("\xc3"), "\uFFFD");                      // cut short
  EXPECT_EQ(sanitize_utf8("\xc0\xaf"), "\uFFFD\uFFFD");            // overlong
  EXPECT_EQ(sanitize_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
}

// The text names the same instant as the wall clock, whatever the zone.
TEST(DiagTimestamp, FormatsLocalTimeWithOffset) {
  const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'714'555'805'042));
  const std::string text = format_local_timestamp(when);
  std::smatch m;
  const std::regex shape(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})([+-])(\d{2}):(\d{2}))");
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  EXPECT_EQ(m[7], "042");
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  const long offset = (m[8] == "-" ? -1 : 1) * (std::stol(m[9]) * 3600 + std::stol(m[10]) * 60);
  EXPECT_EQ(timegm(&tm) - offset, 1'714'555'805);
}

}  // namespace
}  // namespace wevi_proto::diag
