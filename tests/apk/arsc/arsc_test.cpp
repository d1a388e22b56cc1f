#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "apk/arsc/arsc.hpp"

#include "apk/support/peer.hpp"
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

// Everything the index answers about some ids, as text, for comparing two
// ways of reading one table.
std::string answers(const ArscIndex& index, const std::vector<uint32_t>& ids) {
  std::string out = "size " + std::to_string(index.size()) + "\n";
  for (uint32_t i : ids) {
    out += std::to_string(i) + ":";
    for (const auto& c : index.candidates(i)) {
      out += " [" + c.locale + " " + std::to_string(c.density) + " ";
      out += c.kind == wevi_apk::arsc::CandidateValue::Kind::Ref ? "ref " + std::to_string(c.ref) : index.text(c);
      out += "]";
    }
    out += " | " + index.resolve_string(i, std::nullopt).value_or("-");
    out += " | " + index.resolve_string(i, "zh").value_or("-");
    out += " | " + index.resolve_best_icon_path(i).value_or("-");
    for (const auto& [locale, label] : index.resolve_localized_labels(i)) out += " " + locale + "=" + label;
    out += "\n";
  }
  return out;
}

// A table far larger than one read of the file-backed index: hundreds of
// type chunks (plain, sparse and 16-bit offsets) with long texts, so that
// chunk headers, offset items, entries and strings straddle read ends.
std::vector<ArscType> large_types() {
  const char* langs[] = {"", "en", "zh", "fr", "de"};
  std::vector<ArscType> types;
  for (int k = 0; k < 240; ++k) {
    ArscType t{.type_id = static_cast<uint8_t>(1 + k % 3),
               .lang = langs[k % 5],
               .density = static_cast<uint16_t>(120 + k),
               .flags = static_cast<uint8_t>(k % 7 == 3   ? 0x01
                                             : k % 7 == 5 ? 0x02
                                                          : 0)};
    for (uint16_t e = 0; e < 40; e += 1 + k % 3) {
      if (e % 9 == 4) {
        t.values.push_back(ref(e, id(1, static_cast<uint16_t>((e + k) % 40))));
      } else {
        std::string v =
            "res/t" + std::to_string(k) + "/e" + std::to_string(e) + std::string(100 + (k * 7 + e) % 300, 'x');
        t.values.push_back(text(e, v + (e % 2 ? ".png" : ".xml")));
      }
    }
    types.push_back(std::move(t));
  }
  return types;
}

std::vector<uint32_t> large_ids() {
  std::vector<uint32_t> ids;
  for (uint8_t t = 1; t <= 4; ++t)
    for (uint16_t e : {0, 1, 2, 4, 7, 13, 22, 39, 41}) ids.push_back(id(t, e));
  return ids;
}

// Damaged copies of a table; the file-backed reading must answer as the
// in-memory one does for each.
struct Damage {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> apply;
};

std::vector<Damage> damages() {
  auto find_type_chunk = [](const std::vector<uint8_t>& t, int nth) {
    // The nth type chunk (0x0201 with a 0x54-byte header) in the package.
    int seen = 0;
    for (size_t at = 12; at + 8 <= t.size(); ++at) {
      if (t[at] == 0x01 && t[at + 1] == 0x02 && t[at + 2] == 0x54 && t[at + 3] == 0 && seen++ == nth) return at;
    }
    return size_t{0};
  };
  auto put32 = [](std::vector<uint8_t>& t, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) t[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  return {
      {"intact", [](std::vector<uint8_t>&) {}},
      {"cut inside a type chunk", [](std::vector<uint8_t>& t) { t.resize(t.size() * 2 / 3); }},
      {"cut inside the value pool", [](std::vector<uint8_t>& t) { t.resize(t.size() / 5); }},
      {"declared size past the end",
       [&](std::vector<uint8_t>& t) { put32(t, 4, static_cast<uint32_t>(t.size() * 2)); }},
      {"entry offsets past the chunk end",
       [=](std::vector<uint8_t>& t) {
         for (int n : {0, 1, 2, 57, 200}) {
           size_t chunk = find_type_chunk(t, n);
           if (chunk) put32(t, chunk + 0x54, 0x00FFFFF0);
         }
       }},
      {"entries start past the chunk end",
       [=](std::vector<uint8_t>& t) {
         size_t chunk = find_type_chunk(t, 10);
         if (chunk) put32(t, chunk + 16, 0x7FFFFFF0);
       }},
      {"chunk size past the package end",
       [=](std::vector<uint8_t>& t) {
         size_t chunk = find_type_chunk(t, 230);
         if (chunk) put32(t, chunk + 4, 0x7FFFFFF0);
       }},
      {"string offsets past the pool end",
       [=](std::vector<uint8_t>& t) {
         // The value pool's offsets array follows its 28-byte header.
         for (size_t k = 0; k < 40; k += 3) put32(t, 12 + 28 + 4 * k, 0x7FFFFFF0);
       }},
  };
}

// The table is stored inside a larger file, as in a package: bytes before
// and after it are not part of it.
std::filesystem::path write_inside_a_file(const wevi_apk_test::ScratchDir& dir, const std::vector<uint8_t>& table,
                                          size_t& offset) {
  std::vector<uint8_t> file(70001, 0xEE);
  offset = file.size();
  file.insert(file.end(), table.begin(), table.end());
  file.insert(file.end(), 5000, 0x02);
  wevi_apk_test::write_file(dir / "package.bin", file);
  return dir / "package.bin";
}

TEST(ArscFileTable, AnswersAsTheTableInMemoryDoes) {
  const auto ids = large_ids();
  const auto intact = build_arsc(large_types());
  ASSERT_GT(intact.size(), 256u * 1024);
  ASSERT_NE(answers(ArscIndex::parse(intact), ids).find("res/t0/e0"), std::string::npos);
  for (const auto& damage : damages()) {
    auto table = intact;
    damage.apply(table);
    const std::string expected = answers(ArscIndex::parse(table), ids);
    wevi_apk_test::ScratchDir dir;
    size_t offset;
    auto path = write_inside_a_file(dir, table, offset);

    EXPECT_EQ(answers(ArscIndex::open_file_range(path, offset, table.size()), ids), expected) << damage.what;
    // Ids gathered during the walk give what a later lookup gives.
    const std::vector<uint32_t> gather = {id(1, 0), id(2, 7), id(3, 13), id(1, 0), id(9, 1)};
    EXPECT_EQ(answers(ArscIndex::parse(table, gather), ids), expected) << damage.what;
    EXPECT_EQ(answers(ArscIndex::open_file_range(path, offset, table.size(), gather), ids), expected) << damage.what;

    // Walked from a pass through the whole file, which still sees every byte.
    std::vector<uint8_t> passed;
    auto pass =
        wevi_apk::FilePass::open(path, [&](wevi_apk::Bytes b) { passed.insert(passed.end(), b.begin(), b.end()); });
    ASSERT_TRUE(pass.has_value());
    auto walked = ArscIndex::open_file_range(path, offset, table.size(), gather, &*pass);
    ASSERT_TRUE(pass->finish().has_value());
    EXPECT_EQ(passed, wevi_apk_test::read_file(path)) << damage.what;
    EXPECT_EQ(answers(walked, ids), expected) << damage.what;
  }
}

// The file is cut short after the index was opened: values are lost, none
// is made up (every text given is one the table holds), and every lookup
// ends.
TEST(ArscFileTable, FileCutShortLaterLosesValuesOnly) {
  const auto ids = large_ids();
  const auto table = build_arsc(large_types());
  const auto whole = ArscIndex::parse(table);
  std::set<std::string> texts;
  for (uint8_t t = 1; t <= 3; ++t) {
    for (uint16_t e = 0; e < 40; ++e) {
      for (const auto& c : whole.candidates(id(t, e))) texts.insert(whole.text(c));
    }
  }
  wevi_apk_test::ScratchDir dir;
  size_t offset;
  auto path = write_inside_a_file(dir, table, offset);
  auto index = ArscIndex::open_file_range(path, offset, table.size());
  // Cut halfway through the type chunks, which follow the value pool.
  const size_t pool_end = 12 + wevi_apk::le32(table, 16);
  std::filesystem::resize_file(path, offset + (pool_end + table.size()) / 2);
  size_t kept = 0;
  for (uint32_t i : ids) {
    if (auto s = index.resolve_string(i, std::nullopt)) {
      EXPECT_TRUE(texts.contains(*s)) << i;
      ++kept;
    }
    for (const auto& [locale, label] : index.resolve_localized_labels(i)) {
      EXPECT_TRUE(texts.contains(label)) << i;
    }
    if (auto icon = index.resolve_best_icon_path(i)) {
      EXPECT_TRUE(texts.contains(*icon)) << i;
    }
  }
  // Values of the chunks before the cut survive it.
  EXPECT_GT(kept, 0u);
}

TEST(ArscFileTable, FileThatCannotBeOpenedGivesAnEmptyIndex) {
  wevi_apk_test::ScratchDir dir;
  auto index = ArscIndex::open_file_range(dir / "absent", 0, 4096, std::vector<uint32_t>{id(1, 0)});
  EXPECT_EQ(index.size(), 0u);
  EXPECT_TRUE(index.candidates(id(1, 0)).empty());
  EXPECT_EQ(index.resolve_string(id(1, 0), std::nullopt), std::nullopt);
}

}  // namespace
