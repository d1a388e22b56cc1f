// Records declared by a field table: both readers, both writers, the debug
// form and the shared reading rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "proto/json/record.hpp"

namespace kit_test {

// Small records are declared by field tables and then run through the text reader, the value
// reader, both writers and the debug form. Most tests are tables of input and expected text:
// outcome reads a row and writes the result back, so a good row also shows which defaults were
// filled in and a bad one gives the fault with its position. Tests of other sources build a
// buffered Reader or parse the text first. The expected texts depend on the order and number of
// members in the tables, so a member added to Sample or Profile changes many rows.
enum class Shade : std::uint8_t { Light, UltraDark };
WEVI_JSON_ENUM(Shade);
WEVI_JSON_ENUM_IMPL(Shade, "light", "ultra_dark")

// An enumeration with alternative names and a number form for buffered content.
enum class Size : std::uint8_t { Small, Large };
WEVI_JSON_ENUM(Size);
// Written out by hand because more names are read than written. The table and its arrays are
// static, so the returned reference stays valid after the call.
const wevi_proto::json::EnumTable<Size>& json_enum_table(wevi_proto::json::Tag<Size>) {
  static constexpr std::string_view kAccepted[] = {"small", "big", "large"};
  // Runs in parallel with kAccepted: "big" is at index 1 and so reads as Large, as "large" does at
  // index 2. kWritten has one name for each enumerator instead, in enumerator order, so a value
  // read from "big" is written back as "large". The two orders must not be mixed up when a name is
  // added.
  static constexpr Size kValues[] = {Size::Small, Size::Large, Size::Large};
  static constexpr std::string_view kWritten[] = {"small", "large"};
  static const wevi_proto::json::EnumTable<Size> t{kAccepted, kValues, kWritten, true};
  return t;
}

struct Inner {
  std::uint16_t port = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
WEVI_JSON_RECORD(Inner);
// The positional form lets an array replace the object, so [8] reads as port 8 inside a Sample.
WEVI_JSON_RECORD_IMPL(Inner, "Inner", wevi_proto::json::Positional::Yes,
                      wevi_proto::json::required("port", &Inner::port))

struct Sample {
  std::string name;
  std::optional<std::uint32_t> count;
  // Equal to the default in the field table, so a Sample built in code and one read without this
  // key agree.
  bool enabled = true;
  Shade shade = Shade::Light;
  std::vector<Inner> inner;
  std::optional<std::string> note;
  // An ordered map, so the keys come out sorted even in the text form, which otherwise keeps
  // declaration order.
  std::map<std::string, std::string> env;
  float ratio = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
};
WEVI_JSON_RECORD(Sample);
using namespace wevi_proto::json;
// The order here is the order of the text form, of the positions in an array and of the search for
// a missing key. The two optional members differ on purpose: an absent count is written as null,
// an absent note is left out. An empty inner is still written as [], while an empty env
// disappears.
WEVI_JSON_RECORD_IMPL(Sample, "Sample", Positional::Yes, required("name", &Sample::name),
                      optional("count", &Sample::count), defaulted("enabled", &Sample::enabled, true),
                      required("shade", &Sample::shade), defaulted("inner", &Sample::inner, std::vector<Inner>{}),
                      optional("note", &Sample::note, Emit::OmitIfAbsent),
                      defaulted("env", &Sample::env, std::map<std::string, std::string>{}, Emit::OmitIfEmpty),
                      defaulted("ratio", &Sample::ratio, 0.0f))

struct Widths {
  std::uint8_t u8 = 0;
  std::uint64_t u64 = 0;
  std::int32_t i32 = 0;
  double f64 = 0;
  friend bool operator==(const Widths&, const Widths&) = default;
};
WEVI_JSON_RECORD(Widths);
WEVI_JSON_RECORD_IMPL(Widths, "Widths", Positional::No, defaulted("u8", &Widths::u8, 0),
                      defaulted("u64", &Widths::u64, 0), defaulted("i32", &Widths::i32, 0),
                      defaulted("f64", &Widths::f64, 0.0))

struct SizeBox {
  Size size = Size::Small;
  friend bool operator==(const SizeBox&, const SizeBox&) = default;
};
WEVI_JSON_RECORD(SizeBox);
WEVI_JSON_RECORD_IMPL(SizeBox, "SizeBox", Positional::No, required("size", &SizeBox::size))

// The cloud records' rule for a short array: the fault names the position of
// the first missing required member, past any defaulted ones.
struct Profile {
  std::string id;
  std::string avatar;
  std::uint64_t updated = 0;
  std::optional<std::string> note;
  friend bool operator==(const Profile&, const Profile&) = default;
};
WEVI_JSON_RECORD(Profile);
// Here note is defaulted to nullopt instead of optional, which lets an array end before it:
// ["a","",5] is complete. In Sample the optional note has no default and must be present in the
// array, if only as null.
WEVI_JSON_RECORD_IMPL(Profile, "Profile", Positional::YesFieldIndex, required("id", &Profile::id),
                      defaulted("avatar", &Profile::avatar, std::string{}), required("updated", &Profile::updated),
                      defaulted("note", &Profile::note, std::nullopt, Emit::OmitIfAbsent))

}  // namespace kit_test

namespace {

using namespace kit_test;
using wevi_proto::json::read_text;
using wevi_proto::json::read_value;
using wevi_proto::json::write_text;
using wevi_proto::json::write_value;

// One string covers both results, so a table row can hold either. The "ok " prefix keeps a value
// that was read apart from a fault text.
template <class T>
std::string outcome(std::string_view text) {
  auto v = read_text<T>(text);
  return v ? "ok " + write_text(*v) : v.error().to_string();
}

// Each member differs from its default, so one that a writer or reader drops shows up in the
// comparison.
Sample full_sample() {
  Sample s;
  s.name = "a\"b";
  s.count = 7;
  s.enabled = false;
  s.shade = Shade::UltraDark;
  s.inner = {{80}, {443}};
  s.note = "n";
  // Given out of order so that the sorted output proves something.
  s.env = {{"B", "2"}, {"A", "1"}};
  // 0.1 has no exact binary form, which makes the precision visible: the text form prints the
  // shortest float, 0.1, but the value form holds a double and prints 0.10000000149011612.
  s.ratio = 0.1f;
  return s;
}

TEST(JsonRecord, TextFormKeepsDeclarationOrderAndValueFormSortsKeys) {
  const Sample s = full_sample();
  EXPECT_EQ(write_text(s),
            "{\"name\":\"a\\\"b\",\"count\":7,\"enabled\":false,\"shade\":\"ultra_dark\",\"inner\":[{\"port\":80},"
            "{\"port\":443}],\"note\":\"n\",\"env\":{\"A\":\"1\",\"B\":\"2\"},\"ratio\":0.1}");
  // nlohmann::json keeps object keys sorted by default, so declaration order is lost here; "count"
  // comes first and "shade" last.
  EXPECT_EQ(write_value(s).dump(),
            "{\"count\":7,\"enabled\":false,\"env\":{\"A\":\"1\",\"B\":\"2\"},\"inner\":[{\"port\":80},{\"port\":443}],"
            "\"name\":\"a\\\"b\",\"note\":\"n\",\"ratio\":0.10000000149011612,\"shade\":\"ultra_dark\"}");
  // Absent optional: null, or left out where the table says so; empty map left out.
  Sample bare;
  bare.name = "x";
  EXPECT_EQ(write_text(bare),
            "{\"name\":\"x\",\"count\":null,\"enabled\":true,\"shade\":\"light\",\"inner\":[],\"ratio\":0.0}");
}

// write_value_text must give the same bytes as building the value and printing it. The second
// comparison repeats this with the members that can be left out absent.
TEST(JsonRecord, ValueFormTextMatchesThePrintedValue) {
  Sample s = full_sample();
  EXPECT_EQ(wevi_proto::json::write_value_text(s), wevi_proto::json::dump_value(write_value(s)));
  s.note.reset();
  s.env.clear();
  // JSON has no NaN, so both ways have to agree on what they write in its place.
  s.ratio = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(wevi_proto::json::write_value_text(s), wevi_proto::json::dump_value(write_value(s)));
}

TEST(JsonRecord, BothWritersReadBack) {
  const Sample s = full_sample();
  auto from_text = read_text<Sample>(write_text(s));
  ASSERT_TRUE(from_text) << from_text.error().to_string();
  // Exact comparison works although ratio is a float: the shortest text reads back to the same
  // float, and widening 0.1f to a double and narrowing it again loses nothing.
  EXPECT_EQ(*from_text, s);
  auto from_value = read_value<Sample>(write_value(s));
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(*from_value, s);
}

TEST(JsonRecord, ReadingRules) {
  // Columns count from 1, and many faults point at the last byte read. A duplicate is reported at
  // the closing quote of the second key, a wrong type at the last byte of the value. For arrays,
  // ["a",null,false,"light"] lacks note, which is at index 5, yet the fault says length 4: this
  // record's rule counts the values present, unlike Profile's.
  const std::pair<std::string_view, std::string_view> cases[] = {
      // Keys in any order, unknown keys skipped whatever their value.
      {R"({"x":{"y":[1,{"z":null}]},"shade":"light","name":"n","w":"\u00e9"})",
       R"(ok {"name":"n","count":null,"enabled":true,"shade":"light","inner":[],"ratio":0.0})"},
      // Duplicates fail at their second occurrence, also after null.
      {R"({"name":"a","count":null,"count":1,"shade":"light"})", "duplicate field `count` at line 1 column 32"},
      {R"({"name":"a","name":"a","shade":"light"})", "duplicate field `name` at line 1 column 18"},
      // Also a key in key order after the one read before it, taken as written.
      {R"({"enabled":true,"count":null,"enabled":false,"name":"a","shade":"light"})",
       "duplicate field `enabled` at line 1 column 38"},
      // Keys in key order with blanks around them read like any others.
      {R"({ "count": null , "enabled" :true,"inner":[],"name":"n","ratio":0.0,"shade":"light"})",
       R"(ok {"name":"n","count":null,"enabled":true,"shade":"light","inner":[],"ratio":0.0})"},
      // The first missing required key in declaration order, at the closing brace.
      {R"({"enabled":true})", "missing field `name` at line 1 column 16"},
      {R"({"name":"a"})", "missing field `shade` at line 1 column 12"},
      // A default only for a missing key; null fails like any wrong type.
      {R"({"name":"a","shade":"light","enabled":null})", "invalid type: null, expected a boolean at line 1 column 42"},
      {R"({"name":"a","shade":"light","inner":null})", "invalid type: null, expected a sequence at line 1 column 40"},
      {R"({"name":null,"shade":"light"})", "invalid type: null, expected a string at line 1 column 12"},
      // Optional: null is absent.
      {R"({"name":"a","shade":"light","note":null,"count":null})",
       R"(ok {"name":"a","count":null,"enabled":true,"shade":"light","inner":[],"ratio":0.0})"},
      // Enumerations: a string or a one-key object with null.
      {R"({"name":"a","shade":{"ultra_dark":null}})",
       R"(ok {"name":"a","count":null,"enabled":true,"shade":"ultra_dark","inner":[],"ratio":0.0})"},
      {R"({"name":"a","shade":"Light"})",
       "unknown variant `Light`, expected one of `light`, `ultra_dark` at line 1 column 27"},
      {R"({"name":"a","shade":" light"})",
       "unknown variant ` light`, expected one of `light`, `ultra_dark` at line 1 column 28"},
      {R"({"name":"a","shade":5})", "invalid type: integer `5`, expected string or map at line 1 column 21"},
      {R"({"name":"a","shade":{"light":1}})", "invalid type: integer `1`, expected unit at line 1 column 30"},
      {R"({"name":"a","shade":{}})", "invalid value: map, expected map with a single key at line 1 column 22"},
      {R"({"name":"a","shade":{"light":null,"light":null}})",
       "invalid value: map, expected map with a single key at line 1 column 42"},
      // Nested record errors name the nested record.
      {R"({"name":"a","shade":"light","inner":[{"port":70000}]})",
       "invalid value: integer `70000`, expected u16 at line 1 column 50"},
      {R"({"name":"a","shade":"light","inner":["p"]})",
       "invalid type: string \"p\", expected struct Inner at line 1 column 40"},
      // Positional form: defaulted members may be left off the end.
      // An optional member without a default must be there (null allowed).
      {R"(["a",null,false,"light"])", "invalid length 4, expected struct Sample with 8 elements at line 1 column 24"},
      {R"(["a",null,false,"light",[],null])",
       R"(ok {"name":"a","count":null,"enabled":false,"shade":"light","inner":[],"ratio":0.0})"},
      {R"(["a",3])", "invalid length 2, expected struct Sample with 8 elements at line 1 column 7"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 8 elements at line 1 column 5"},
      {R"(["a",null,true,"light",[[8]],null,{},0.5,1])", "trailing characters at line 1 column 42"},
      {R"(["a",null,true,"light",[[8]],null,{},0.5])",
       R"(ok {"name":"a","count":null,"enabled":true,"shade":"light","inner":[{"port":8}],"ratio":0.5})"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
  };
  // The row's text is added to the failure message, since the loop goes on after a mismatch and
  // the rows share one line.
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<Sample>(text), want) << text;
}

TEST(JsonRecord, IntegerWidths) {
  // Two kinds of fault meet at the limits. 256 is still an integer, so for u8 it is an invalid
  // value. 18446744073709551616 is one more than 64 bits can hold, so it is read as floating point
  // and fails as an invalid type. 3.0 and 1e3 are refused too, although they are whole numbers. In
  // the other direction an integer is accepted for f64, and -0 keeps its sign.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"u8":255})", R"(ok {"u8":255,"u64":0,"i32":0,"f64":0.0})"},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"u8":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 8"},
      {R"({"u8":3.0})", "invalid type: floating point `3.0`, expected u8 at line 1 column 9"},
      {R"({"u8":1e3})", "invalid type: floating point `1000.0`, expected u8 at line 1 column 9"},
      {R"({"u8":"1"})", "invalid type: string \"1\", expected u8 at line 1 column 9"},
      {R"({"u64":18446744073709551615})", R"(ok {"u8":0,"u64":18446744073709551615,"i32":0,"f64":0.0})"},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"i32":-2147483648})", R"(ok {"u8":0,"u64":0,"i32":-2147483648,"f64":0.0})"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
      {R"({"i32":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i32 at line 1 column 27"},
      {R"({"f64":7})", R"(ok {"u8":0,"u64":0,"i32":0,"f64":7.0})"},
      {R"({"f64":-0})", R"(ok {"u8":0,"u64":0,"i32":0,"f64":-0.0})"},
      {R"({"f64":true})", "invalid type: boolean `true`, expected f64 at line 1 column 11"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<Widths>(text), want) << text;
}

TEST(JsonRecord, FloatsBeyondSinglePrecisionBecomeInfiniteAndWriteAsNull) {
  // 1e39 fits a double but exceeds the largest float, about 3.4e38. The reader accepts it and
  // narrows it to infinity, unlike the text 1e400, which is out of range even for a double.
  auto s = read_text<Sample>(R"({"name":"a","shade":"light","ratio":1e39})");
  ASSERT_TRUE(s);
  EXPECT_TRUE(std::isinf(s->ratio));
  EXPECT_NE(write_text(*s).find("\"ratio\":null"), std::string::npos);
  // Infinity has no JSON number either, so both writers must put null here.
  EXPECT_TRUE(write_value(*s)["ratio"].is_null());
}

TEST(JsonRecord, ValueReadingGivesTheSameTextsWithoutPosition) {
  // A parsed value no longer knows its place in the text, so the fault ends without a line and
  // column.
  auto bad = read_value<Sample>(nlohmann::json::parse(R"({"name":"a","shade":"light","enabled":null})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid type: null, expected a boolean");
  // An empty object lacks both name and shade; the one declared first is named.
  auto missing = read_value<Sample>(nlohmann::json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `name`");
}

TEST(JsonEnum, AlternativeNamesAndBufferedIndex) {
  EXPECT_EQ(outcome<SizeBox>(R"({"size":"big"})"), R"(ok {"size":"large"})");
  // The message lists the accepted names in table order, "big" included, and not just the names
  // that are written.
  EXPECT_EQ(outcome<SizeBox>(R"({"size":"huge"})"),
            "unknown variant `huge`, expected one of `small`, `big`, `large` at line 1 column 14");
  // The number form is taken only from content captured before its tag.
  EXPECT_EQ(outcome<SizeBox>(R"({"size":1})"), "invalid type: integer `1`, expected string or map at line 1 column 9");
  // Reads as if the content had been captured earlier. A fault is taken from the reader itself,
  // because json_read only tells whether it succeeded.
  auto buffered = [](std::string_view text) {
    wevi_proto::json::Reader r(text, wevi_proto::json::Reader::Source::Buffered);
    SizeBox b;
    return json_read(r, b) ? "ok " + write_text(b) : r.error().to_string();
  };
  EXPECT_EQ(buffered(R"({"size":1})"), R"(ok {"size":"large"})");
  // The limit is 2, the number of enumerators, and not 3, the number of accepted names. The number
  // therefore selects an enumerator: 1 is Large, and 2 is refused although kAccepted has an entry
  // there.
  EXPECT_EQ(buffered(R"({"size":2})"),
            "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 9");
  // Each underscore is dropped and the letter after it is capitalised, as is the first letter.
  // This is how "ultra_dark" becomes UltraDark in the debug form.
  EXPECT_EQ(wevi_proto::json::display_name("ultra_low"), "UltraLow");
  EXPECT_EQ(wevi_proto::json::display_name("mac_os_desktop"), "MacOsDesktop");
}

TEST(JsonRecord, ShortArraysByFieldPosition) {
  // For ["a"] the fault says 2 and not 1: avatar at index 1 has a default and is passed over, and
  // updated at index 2 is the first required member missing. For ["a",""] the index and the count
  // of values happen to agree.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"[]", "invalid length 0, expected struct Profile with 4 elements at line 1 column 2"},
      {R"(["a"])", "invalid length 2, expected struct Profile with 4 elements at line 1 column 5"},
      {R"(["a",""])", "invalid length 2, expected struct Profile with 4 elements at line 1 column 8"},
      {R"(["a","",5])", R"(ok {"id":"a","avatar":"","updated":5})"},
      {R"(["a","",5,null])", R"(ok {"id":"a","avatar":"","updated":5})"},
      {R"(["a","",5,"n",1])", "trailing characters at line 1 column 15"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome<Profile>(text), want) << text;
  // A record of one member says so in the singular.
  EXPECT_EQ(outcome<Inner>("[]"), "invalid length 0, expected struct Inner with 1 element at line 1 column 2");
}

// More values than the record holds: JSON text says "trailing characters" at
// the extra value; content captured before its tag and parsed values count
// the whole array.
TEST(JsonRecord, LongArraysBySource) {
  // finish() runs only after a successful read, and a fault from either step ends up in r.error().
  // Only the message is returned, so these rows carry no position.
  auto buffered = [](std::string_view text) {
    wevi_proto::json::Reader r(text, wevi_proto::json::Reader::Source::Buffered);
    Profile p;
    return json_read(r, p) && r.finish() ? "ok " + write_text(p) : r.error().message;
  };
  // The text is parsed completely first, so the record reader sees an array whose length is
  // already known.
  auto parsed = [](std::string_view text) {
    auto v = read_value<Profile>(nlohmann::json::parse(text));
    return v ? "ok " + write_text(*v) : v.error().to_string();
  };
  // Column 15 is the first value too many, the 1; the [2] after it plays no part in the message.
  EXPECT_EQ(outcome<Profile>(R"(["a","",5,"n",1,[2]])"), "trailing characters at line 1 column 15");
  // All six values are counted, and the nested [2] counts as one.
  EXPECT_EQ(buffered(R"(["a","",5,"n",1,[2]])"), "invalid length 6, expected 4 elements in sequence");
  EXPECT_EQ(parsed(R"(["a","",5,"n",1,[2]])"), "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(buffered(R"(["a","",5,"n",{}])"), "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(parsed(R"(["a","",5,"n",{}])"), "invalid length 5, expected fewer elements in array");
  // Exactly full, and a trailing comma, are as in text.
  EXPECT_EQ(buffered(R"(["a","",5,"n"])"), R"(ok {"id":"a","avatar":"","updated":5,"note":"n"})");
  EXPECT_EQ(parsed(R"(["a","",5,"n"])"), R"(ok {"id":"a","avatar":"","updated":5,"note":"n"})");
  // The comma after the fourth value does not announce a fifth, so the fault must be about the
  // comma and not about the length.
  EXPECT_EQ(buffered(R"(["a","",5,"n",])"), "trailing comma");
  // One member: the singular; a record nested in another counts its own array.
  wevi_proto::json::Reader one(R"([80,443])", wevi_proto::json::Reader::Source::Buffered);
  Inner inner;
  // finish() is not called here: json_read alone has to refuse the second value.
  EXPECT_FALSE(json_read(one, inner));
  EXPECT_EQ(one.error().message, "invalid length 2, expected 1 element in sequence");
  // The fault gives 3, the length of the innermost array, and not 1, the length of the list around
  // it.
  auto nested = read_value<Sample>(nlohmann::json::parse(R"({"name":"a","shade":"light","inner":[[1,2,3]]})"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().to_string(), "invalid length 3, expected fewer elements in array");
}

// A string found where another type belongs is shown with only the quote,
// the reverse solidus and control characters escaped; every other character,
// separators, format characters and combining marks included, stays as it is.
TEST(JsonRecord, FoundStringsEscapeOnlyQuotesSolidiAndControls) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"(a\"b\\c/)", R"(a\"b\\c/)"},
      {R"(\t\r\n\u0000\u0001\u001f\u007f\u0085)", R"(\t\r\n\0\u{1}\u{1f}\u{7f}\u{85})"},
      {R"(nbsp\u00a0 \u2028 \u2029 \ufeff \u200d e\u0301 \ue000 \u0378)",
       "nbsp\xc2\xa0 \xe2\x80\xa8 \xe2\x80\xa9 \xef\xbb\xbf \xe2\x80\x8d e\xcc\x81 \xee\x80\x80 \xcd\xb8"},
      {R"(中文 é \ud83d\ude00)", "中文 é 😀"},
  };
  for (const auto& [body, shown] : cases) {
    // A string can never be a u8, so each body lands in the "invalid type" message, which quotes
    // it.
    auto v = read_text<Widths>(R"({"u8":")" + std::string(body) + R"("})");
    ASSERT_FALSE(v) << body;
    EXPECT_EQ(v.error().message, "invalid type: string \"" + std::string(shown) + "\", expected u8") << body;
  }
  // The debug form still hides what it hides.
  EXPECT_EQ(wevi_proto::json::debug_quote("nbsp\xc2\xa0"), R"("nbsp\u{a0}")");
}

TEST(JsonDebug, QuotesTextAsTheDebugFormShowsIt) {
  // These inputs are raw bytes and not JSON text. The row with a NUL needs its length, 5, because
  // a plain literal would end at the NUL. A byte that is not valid UTF-8 turns into U+FFFD instead
  // of being escaped.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
      {std::string_view("nul\0x", 5), R"("nul\0x")"},
      {"bell\x07 del\x7f", R"("bell\u{7} del\u{7f}")"},
      {"it's 中文 é", R"("it's 中文 é")"},
      {"e\xcc\x81", R"("e\u{301}")"},           // combining acute accent
      {"nbsp\xc2\xa0", R"("nbsp\u{a0}")"},      // a separator other than the blank
      {"zwj\xe2\x80\x8d", R"("zwj\u{200d}")"},  // format character
      {"bad\xff", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(wevi_proto::json::debug_quote(text), want) << text;
}

TEST(JsonRecord, DebugForm) {
  Sample s = full_sample();
  s.note.reset();
  // Nothing is left out of this form: the absent note appears as None, though the text form would
  // drop it, and a present optional is wrapped as Some(7). The ratio is printed as a float, so it
  // stays 0.1.
  EXPECT_EQ(wevi_proto::json::debug_text(s),
            "Sample { name: \"a\\\"b\", count: Some(7), enabled: false, shade: UltraDark, inner: [Inner { port: 80 }, "
            "Inner { port: 443 }], note: None, env: {\"A\": \"1\", \"B\": \"2\"}, ratio: 0.1 }");
}

}  // namespace
