#include <gtest/gtest.h>

#include "apk/arsc/arsc.hpp"

#include "apk/support/res_builder.hpp"

namespace {

using wevi_apk::arsc::ArscIndex;
using wevi_apk_test::ArscType;
using wevi_apk_test::ArscValue;
using wevi_apk_test::build_arsc;

constexpr uint32_t id(uint8_t type, uint16_t entry) { return 0x7f000000u | (uint32_t{type} << 16) | entry; }

ArscValue text(uint16_t entry, std::string s) { return {.entry = entry, .str = std::move(s)}; }
ArscValue ref(uint16_t entry, uint32_t target) { return {.entry = entry, .is_ref = true, .ref = target}; }

TEST(ArscIndex, NotATableGivesEmptyIndex) {
  for (auto buf : {std::vector<uint8_t>{}, std::vector<uint8_t>(11, 0),
                   std::vector<uint8_t>{3, 0, 12, 0, 64, 0, 0, 0, 0, 0, 0, 0}}) {
    auto index = ArscIndex::parse(buf);
    EXPECT_EQ(index.size(), 0u);
    EXPECT_EQ(index.resolve_string(id(1, 0), "zh"), std::nullopt);
    EXPECT_EQ(index.resolve_best_icon_path(id(1, 0)), std::nullopt);
    EXPECT_TRUE(index.resolve_localized_labels(id(1, 0)).empty());
  }
}

TEST(ArscIndex, LabelByPreferredLocale) {
  auto with_default = ArscIndex::parse(build_arsc({
      {.type_id = 1, .values = {text(0, "Default")}},
      {.type_id = 1, .lang = "en", .values = {text(0, "English")}},
      {.type_id = 1, .lang = "zh", .country = "CN", .values = {text(0, "中文")}},
  }));
  struct Case {
    std::optional<std::string_view> preferred;
    const char* label;
  } cases[] = {{"zh-CN", "中文"}, {"zh_TW", "中文"},         {"ZH", "中文"}, {"en", "English"},
               {"fr", "Default"}, {std::nullopt, "Default"}, {"", "Default"}};
  for (const auto& c : cases) {
    EXPECT_EQ(with_default.resolve_string(id(1, 0), c.preferred), c.label) << c.preferred.value_or("(none)");
  }

  auto without_default = ArscIndex::parse(build_arsc({
      {.type_id = 1, .lang = "zh", .values = {text(0, "中文")}},
      {.type_id = 1, .lang = "en", .values = {text(0, "English")}},
  }));
  EXPECT_EQ(without_default.resolve_string(id(1, 0), "fr"), "English");

  // Equal scores: the earlier candidate wins.
  auto tie = ArscIndex::parse(build_arsc({
      {.type_id = 1, .lang = "de", .values = {text(0, "first")}},
      {.type_id = 1, .lang = "fr", .values = {text(0, "second")}},
  }));
  EXPECT_EQ(tie.resolve_string(id(1, 0), std::nullopt), "first");
}

TEST(ArscIndex, ReferenceChains) {
  auto index = ArscIndex::parse(build_arsc({{.type_id = 1,
                                             .values = {
                                                 ref(0, id(1, 1)), ref(1, id(1, 2)), text(2, "C"),  // A -> B -> C
                                                 ref(3, id(1, 4)), ref(4, id(1, 3)),                // cycle
                                                 ref(5, id(1, 5)),                                  // self
                                                 ref(6, 0),                                         // to zero
                                                 text(7, ""),                                       // empty text
                                             }}}));
  EXPECT_EQ(index.resolve_string(id(1, 0), std::nullopt), "C");
  EXPECT_EQ(index.resolve_string(id(1, 3), std::nullopt), std::nullopt);
  EXPECT_EQ(index.resolve_string(id(1, 5), std::nullopt), std::nullopt);
  EXPECT_EQ(index.resolve_string(id(1, 6), std::nullopt), std::nullopt);
  EXPECT_EQ(index.resolve_string(id(1, 7), std::nullopt), std::nullopt);
  EXPECT_EQ(index.resolve_string(id(1, 99), std::nullopt), std::nullopt);
}

TEST(ArscIndex, BestIconPath) {
  struct Case {
    const char* what;
    std::vector<ArscType> types;
    std::optional<std::string> path;
  } cases[] = {
      {"png at 640 beats anydpi xml",
       {{.type_id = 2, .density = 0xFFFE, .values = {text(0, "res/mipmap-anydpi-v26/ic.xml")}},
        {.type_id = 2, .density = 640, .values = {text(0, "res/mipmap-xxxhdpi/ic.png")}}},
       "res/mipmap-xxxhdpi/ic.png"},
      {"png at 160 still beats anydpi xml",
       {{.type_id = 2, .density = 0xFFFE, .values = {text(0, "res/ic.xml")}},
        {.type_id = 2, .density = 160, .values = {text(0, "res/mipmap-mdpi/ic.png")}}},
       "res/mipmap-mdpi/ic.png"},
      {"highest density among bitmaps",
       {{.type_id = 2, .density = 480, .values = {text(0, "res/xx.webp")}},
        {.type_id = 2, .density = 2000, .values = {text(0, "res/huge.png")}},
        {.type_id = 2, .density = 0xFFFF, .values = {text(0, "res/nodpi.png")}}},
       "res/huge.png"},
      {"upper-case extension returned as written",
       {{.type_id = 2, .values = {text(0, "res/Icon.PNG")}}},
       "res/Icon.PNG"},
      {"only xml", {{.type_id = 2, .values = {text(0, "res/a.xml")}}}, "res/a.xml"},
      {"no usable path",
       {{.type_id = 2, .values = {text(0, "res/a.jpg")}}, {.type_id = 2, .lang = "en", .values = {text(0, "res/a")}}},
       std::nullopt},
      {"reference followed",
       {{.type_id = 2, .values = {ref(0, id(3, 0))}}, {.type_id = 3, .density = 480, .values = {text(0, "res/r.png")}}},
       "res/r.png"},
  };
  for (const auto& c : cases) {
    auto index = ArscIndex::parse(build_arsc(c.types));
    EXPECT_EQ(index.resolve_best_icon_path(id(2, 0)), c.path) << c.what;
  }
}

TEST(ArscIndex, LocalizedLabels) {
  auto index = ArscIndex::parse(build_arsc({
      {.type_id = 1, .values = {text(0, "App"), text(1, "   "), ref(2, id(1, 0)), ref(3, id(1, 1))}},
      {.type_id = 1, .lang = "zh", .country = "CN", .values = {text(0, "应用 CN")}},
      {.type_id = 1, .lang = "zh", .country = "TW", .values = {text(0, "應用 TW")}},
      {.type_id = 1, .lang = "en", .values = {text(0, " App ")}},
  }));
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(index.resolve_localized_labels(id(1, 0)), (Map{{"default", "App"}, {"zh", "应用 CN"}, {"en", " App "}}));
  // Blank texts are not collected; a reference is followed when nothing was.
  EXPECT_TRUE(index.resolve_localized_labels(id(1, 1)).empty());
  EXPECT_EQ(index.resolve_localized_labels(id(1, 2)).at("default"), "App");
  EXPECT_TRUE(index.resolve_localized_labels(id(1, 3)).empty());
}

TEST(ArscIndex, EntryEncodings) {
  // Sparse items carry their entry index; 16-bit offsets count in 4-byte
  // units; complex (bag) entries are not kept.
  auto index = ArscIndex::parse(build_arsc({
      {.type_id = 1, .flags = 0x01, .values = {text(7, "seven"), text(300, "three hundred")}},
      {.type_id = 2, .flags = 0x02, .values = {text(0, "zero"), text(3, "three")}},
      {.type_id = 3, .values = {{.entry = 0, .complex = true}, text(1, "one")}},
  }));
  EXPECT_EQ(index.resolve_string(id(1, 7), std::nullopt), "seven");
  EXPECT_EQ(index.resolve_string(id(1, 300), std::nullopt), "three hundred");
  EXPECT_EQ(index.resolve_string(id(1, 0), std::nullopt), std::nullopt);
  EXPECT_EQ(index.resolve_string(id(2, 3), std::nullopt), "three");
  EXPECT_EQ(index.resolve_string(id(2, 1), std::nullopt), std::nullopt);
  EXPECT_TRUE(index.candidates(id(3, 0)).empty());
  EXPECT_EQ(index.resolve_string(id(3, 1), std::nullopt), "one");

  // Without a readable value pool, texts are dropped and references stay.
  auto table = build_arsc({{.type_id = 1, .values = {text(0, "lost"), ref(1, id(1, 0))}}});
  table[12] = 0x07;  // the pool chunk's type
  auto no_pool = ArscIndex::parse(table);
  EXPECT_TRUE(no_pool.candidates(id(1, 0)).empty());
  ASSERT_EQ(no_pool.candidates(id(1, 1)).size(), 1u);
  EXPECT_EQ(no_pool.candidates(id(1, 1))[0].ref, id(1, 0));
  EXPECT_EQ(no_pool.resolve_string(id(1, 1), std::nullopt), std::nullopt);
}

// A type chunk at the very end whose header claims more bytes than the
// chunk has: nothing is read past the buffer (the address sanitizer run
// checks this) and the chunk gives nothing.
TEST(ArscIndex, ShortTypeChunkAtTheEndOfTheBuffer) {
  auto table = build_arsc({});
  wevi_apk_test::Buf t;
  t.b = table;
  t.u16(0x0201);
  t.u16(32);
  t.u32(24);
  t.u8(1);
  t.u8(0);
  t.u16(0);
  t.u32(1);
  t.u32(24);
  t.u32(64);
  t.put32(4, static_cast<uint32_t>(t.b.size()));
  size_t package = 12 + wevi_apk_test::string_pool({}, true).size();
  t.put32(package + 4, static_cast<uint32_t>(t.b.size() - package));
  std::vector<uint8_t> exact(t.b.begin(), t.b.end());
  EXPECT_EQ(ArscIndex::parse(exact).size(), 0u);
}

// The index keeps its own bytes: the buffer it was parsed from may change or
// go away (the address sanitizer run catches a read of freed bytes), and an
// index taken over from a read buffer survives being moved.
TEST(ArscIndex, OutlivesTheBufferItWasParsedFrom) {
  auto table = std::make_unique<std::vector<uint8_t>>(
      build_arsc({{.type_id = 1, .values = {text(0, "kept"), ref(1, id(1, 0))}}}));
  auto copied = ArscIndex::parse(*table);
  wevi_apk::ByteBuffer owned(table->begin(), table->end());
  auto taken = ArscIndex::parse(std::move(owned));
  table.reset();
  ArscIndex moved = std::move(taken);
  for (const ArscIndex* index : {&copied, &moved}) {
    EXPECT_EQ(index->resolve_string(id(1, 1), std::nullopt), "kept");
    EXPECT_EQ(index->size(), 2u);
  }
}

}  // namespace
