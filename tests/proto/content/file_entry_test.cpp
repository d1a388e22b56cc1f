// File entries and listings: writers, readers and the listing order.
#include "proto/content/file_entry.hpp"

#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

using E = ZivaraFileEntry;

const Obj kFile = {{"name", R"("a.txt")"},
                   {"path", R"("/d/a.txt")"},
                   {"is_dir", "false"},
                   {"size_bytes", "12"},
                   {"modified_ms", "1700000000000"}};

TEST(FileEntry, WritesAllKeysInDeclarationOrder) {
  const E dir{"src", "/work/src", true, 0, 1700000000000};
  EXPECT_EQ(json::write_text(dir),
            R"({"name":"src","path":"/work/src","is_dir":true,"size_bytes":0,"modified_ms":1700000000000})");
  const E big{"big", "/big", false, UINT64_MAX, 0};
  const std::string text = json::write_text(big);
  EXPECT_NE(text.find("\"size_bytes\":18446744073709551615,"), std::string::npos) << text;
  EXPECT_EQ(read_both<E>(text), big);
  const std::string printed = json::dump_value(json::write_value(dir));
  EXPECT_EQ(printed, R"({"is_dir":true,"modified_ms":1700000000000,"name":"src","path":"/work/src","size_bytes":0})");
  EXPECT_EQ(read_both<E>(printed), dir);
}

TEST(FileEntry, ReaderCases) {
  const std::string length = "expected struct ZivaraFileEntry with 5 elements";
  expect_outcomes<E>({
      {kFile.text(), "ok"},
      {kFile.reversed().text(), "ok"},
      {kFile.set("owner", R"("root")").set("meta", R"({"a":[1,{"b":2}]})").text(), "ok"},
      {kFile.drop("modified_ms").text(), "missing field `modified_ms`"},
      {kFile.drop("name").drop("modified_ms").text(), "missing field `name`"},
      {kFile.set("modified_ms", "null").text(), "invalid type: null, expected u64"},
      {kFile.add("name", R"("b")").text(), "duplicate field `name`"},
      {kFile.set("size_bytes", "18446744073709551615").text(), "ok"},
      {kFile.set("size_bytes", "18446744073709551616").text(),
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {kFile.set("size_bytes", "-1").text(), "invalid value: integer `-1`, expected u64"},
      {kFile.set("size_bytes", "1.5").text(), "invalid type: floating point `1.5`, expected u64"},
      {kFile.set("size_bytes", "3.0").text(), "invalid type: floating point `3.0`, expected u64"},
      {kFile.set("size_bytes", "1e3").text(), "invalid type: floating point `1000.0`, expected u64"},
      {kFile.set("size_bytes", R"("12")").text(), "invalid type: string \"12\", expected u64"},
      {kFile.set("is_dir", "0").text(), "invalid type: integer `0`, expected a boolean"},
      {kFile.set("path", "null").text(), "invalid type: null, expected a string"},
      {R"(["a","/d/a",false,12,0])", "ok"},
      {R"(["a","/d/a",false,12])", "invalid length 4, " + length},
      {R"(["a","/d/a",false,12,0,1])", "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct ZivaraFileEntry"},
      {"null", "invalid type: null, expected struct ZivaraFileEntry"},
  });
  EXPECT_EQ(read_both<E>(R"(["a","/d/a",false,12,0])"), (E{"a", "/d/a", false, 12, 0}));
}

TEST(FilesListing, WritesParentOnlyWhenPresent) {
  ZivaraFilesListing l{"local", "/", std::nullopt, {}};
  EXPECT_EQ(json::write_text(l), R"({"target_id":"local","current_path":"/","entries":[]})");
  EXPECT_EQ(json::dump_value(json::write_value(l)), R"({"current_path":"/","entries":[],"target_id":"local"})");
  l.current_path = "/home";
  l.parent_path = "/";
  l.entries = {{"u", "/home/u", true, 0, 5}};
  EXPECT_EQ(json::write_text(l), R"({"target_id":"local","current_path":"/home","parent_path":"/","entries":)"
                                 R"([{"name":"u","path":"/home/u","is_dir":true,"size_bytes":0,"modified_ms":5}]})");
  EXPECT_EQ(json::dump_value(json::write_value(l)),
            R"({"current_path":"/home","entries":[{"is_dir":true,"modified_ms":5,"name":"u","path":"/home/u",)"
            R"("size_bytes":0}],"parent_path":"/","target_id":"local"})");
}

std::vector<std::string> names_after_sort(std::vector<E> entries) {
  sort_file_entries(entries);
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : "") + e.path);
  return out;
}

E file(std::string name, std::string tag = "") { return {std::move(name), std::move(tag), false, 0, 0}; }
E dir(std::string name, std::string tag = "") { return {std::move(name), std::move(tag), true, 0, 0}; }

TEST(FileOrder, DirectoriesFirstThenLowerCaseBytes) {
  // "b" < "b.txt" (shorter prefix first); "Zeta" sorts as "zeta"; upper and
  // lower case forms of one name keep their order (stable).
  EXPECT_EQ(names_after_sort({file("b.txt"), file("Zeta"), dir("src"), file("B", "1"), file("b", "2"), dir("Docs"),
                              file("_x"), file("a")}),
            (std::vector<std::string>{"Docs/", "src/", "_x", "a", "B1", "b2", "b.txt", "Zeta"}));
}

TEST(FileOrder, UnicodeLowerCase) {
  // Lower-case UTF-8 bytes: "É" -> "é" (c3 a9) sorts after "z"; "Ärger" ties
  // "ärger"; Greek capitals compare as their small letters; "İ" becomes "i"
  // plus a combining dot, so it sorts right after "i".
  EXPECT_EQ(names_after_sort({file("École"), file("z"), file("Ärger", "1"), file("ärger", "2"), file("Ω"), file("α"),
                              file("İx"), file("ia"), file("i")}),
            (std::vector<std::string>{"i", "ia", "İx", "z", "Ärger1", "ärger2", "École", "α", "Ω"}));
  EXPECT_TRUE(file_entry_before(file("ΣΑ"), file("σβ")));
  EXPECT_FALSE(file_entry_before(file("σβ"), file("ΣΑ")));
  EXPECT_TRUE(file_entry_before(dir("Z"), file("a")));
  EXPECT_FALSE(file_entry_before(file("A"), file("a")));
  EXPECT_FALSE(file_entry_before(file("a"), file("A")));
}

TEST(FileOrder, BytesThatAreNotUtf8KeepTheirPlace) {
  // A stray byte is compared as it is: 0xff after every UTF-8 lead byte of
  // "é" (0xc3), and upper case letters around it still fold.
  EXPECT_EQ(names_after_sort({file("A\xff"), file("a\xc3\xa9"), file("B")}),
            (std::vector<std::string>{"a\xc3\xa9", "A\xff", "B"}));
}

}  // namespace
}  // namespace wevi_proto::test
