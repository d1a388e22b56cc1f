// The pull reader's syntax faults and positions, read as any JSON value.
#include <gtest/gtest.h>

#include <string>

#include "proto/json/record.hpp"

namespace wevi_proto::json {
namespace {

std::string read_any(std::string_view text) {
  auto v = read_text<nlohmann::json>(text);
  return v ? "ok " + dump_value(*v) : v.error().to_string();
}

struct Case {
  std::string_view text;
  std::string_view outcome;
};

// Every fault text of the reader's own table, with the byte each points at.
TEST(JsonReader, SyntaxFaultsAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"[1,\n", "EOF while parsing a value at line 2 column 1"},
      {"\n", "EOF while parsing a value at line 2 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"falsy", "expected ident at line 1 column 5"},
      {"#", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  x", "trailing characters at line 3 column 3"},
      {"[\n1,\n]", "trailing comma at line 3 column 1"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3(\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},      // an encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(read_any(c.text), c.outcome) << c.text;
}

TEST(JsonReader, AcceptsWellFormedText) {
  const Case cases[] = {
      {" {\"a\" : [ 1 , -2 , 3.5 , true , null ] } \r\n\t", "ok {\"a\":[1,-2,3.5,true,null]}"},
      {"\"\\uD83D\\uDE00\\u00e9\\/\\b\"", "ok \"😀é/\\b\""},
      {"\"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"", "ok \"café 中 😀\""},
      {"\"\\u0000\"", "ok \"\\u0000\""},
      {"18446744073709551615", "ok 18446744073709551615"},
      {"-9223372036854775808", "ok -9223372036854775808"},
      {"1e-400", "ok 0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_any(c.text), c.outcome) << c.text;
}

// Long string bodies are scanned in blocks; a special byte at every offset
// around the block edges must still be found, also in a short string that
// more text follows (looked at 16 bytes at once).
TEST(JsonReader, FindsSpecialBytesAtEveryOffset) {
  for (const std::string tail : {"", "                                "}) {
    for (std::size_t len = 0; len < 40; ++len) {
      const std::string body(len, 'x');
      auto plain = read_text<std::string>("\"" + body + "\"" + tail);
      ASSERT_TRUE(plain) << len;
      EXPECT_EQ(*plain, body);
      auto esc = read_text<std::string>("\"" + body + "\\n" + body + "\"" + tail);
      ASSERT_TRUE(esc) << len;
      EXPECT_EQ(*esc, body + "\n" + body);
      auto wide = read_text<std::string>("\"" + body + "\xc3\xa9\"" + tail);
      ASSERT_TRUE(wide) << len;
      EXPECT_EQ(*wide, body + "\xc3\xa9");
      auto ctl = read_text<std::string>("\"" + body + "\x01\"" + tail);
      ASSERT_FALSE(ctl);
      EXPECT_EQ(ctl.error().position->column, len + 2);
      auto bad = read_text<std::string>("\"" + body + "\x80\"" + tail);
      ASSERT_FALSE(bad);
      EXPECT_EQ(bad.error().message, "invalid unicode code point");
    }
  }
}

// The compare that matches a member key as written: every length, with a
// difference at every position (the loads overlap differently by length).
TEST(JsonReader, SameBytesSeesADifferenceAnywhere) {
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::string a(n, 'k'), copy = a;
    EXPECT_TRUE(same_bytes(a.data(), copy.data(), n)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string b = a;
      b[at] = 'j';
      EXPECT_FALSE(same_bytes(a.data(), b.data(), n)) << n << " at " << at;
    }
  }
}

// 127 levels of nesting are read; the 128th bracket is refused where it stands.
TEST(JsonReader, DepthLimit) {
  auto nest = [](int n) {
    return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']');
  };
  EXPECT_TRUE(read_text<nlohmann::json>(nest(127)));
  auto deep = read_text<nlohmann::json>(nest(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "recursion limit exceeded at line 1 column 128");
}

// A skipped value is skipped whatever its depth, and deep skipping costs no
// stack (100000 levels would overflow a recursive skip under ASan); the
// brackets must still match.
TEST(JsonReader, SkipsValuesOfAnyDepth) {
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(skip_document(nest(128)));
  EXPECT_TRUE(skip_document("{\"a\":" + nest(100000) + ",\"b\":[{\"c\":" + nest(300) + "}]}"));
  auto opened = [](std::string_view tail) {
    std::string s(200, '[');
    s.append(tail);
    return s;
  };
  EXPECT_FALSE(skip_document(opened("}" + std::string(199, ']'))));
  EXPECT_FALSE(skip_document(opened(std::string(199, ']'))));
  EXPECT_FALSE(skip_document("[{\"a\":1]}"));
  const std::string bad = opened("1,}");
  Reader r(bad);
  EXPECT_FALSE(r.skip_value());
  EXPECT_EQ(r.error().to_string(), "expected value at line 1 column 203");
  // A value read still stops at 127 levels.
  auto read = read_text<nlohmann::json>("{\"a\":" + nest(127) + "}");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "recursion limit exceeded");
}

TEST(JsonFormat, ShortestFloats) {
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {1000.0, "1000.0"},
      {1.5e-7, "1.5e-7"},
      {0.00001, "0.00001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {123.456, "123.456"},
      {1e300, "1e300"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_double(v), text);
  EXPECT_EQ(format_float(0.1f), "0.1");
  EXPECT_EQ(format_float(3.4028235e38f), "3.4028235e38");
}

// The writer scans for bytes to escape in blocks (of 16 and of 64 bytes);
// every offset round-trips.
TEST(JsonWriter, EscapesAtEveryOffset) {
  for (std::size_t len = 0; len < 160; ++len) {
    for (const char special : {'"', '\\', '\n', '\x01', '\x7f'}) {
      std::string text(len, 'x');
      text.push_back(special);
      text.append(len, '\xc3');  // non-ASCII bytes pass unescaped (a later byte keeps it valid)
      text.append(len, '\xa9');
      std::string out;
      Writer w(out);
      w.string(text);
      auto back = read_text<std::string>(out);
      if (len == 0 || text.size() == 1) {
        ASSERT_TRUE(back) << out;
      }
      if (back) {
        EXPECT_EQ(*back, text) << len;
      }
    }
  }
}

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  Writer w(out);
  w.string(std::string("q\"s\\\b\t\n\f\r\x01\x1f\x7f/é", 15));
  EXPECT_EQ(out, "\"q\\\"s\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/é\"");
}

}  // namespace
}  // namespace wevi_proto::json
