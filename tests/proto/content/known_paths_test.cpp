// Known user paths: writers (compact, value, indented), the three readers and
// the debug form.
#include "proto/content/known_paths.hpp"

#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

using P = KnownUserPaths;

const P kWithDocs{"/home/u", "/home/u/Desktop", "/home/u/Downloads", "/home/u/Documents", "/tmp"};
const Obj kPaths = {{"home", R"("/h")"}, {"desktop", R"("/h/D")"}, {"downloads", R"("/h/L")"}, {"temp", R"("/t")"}};

TEST(KnownUserPaths, WritersPlaceDocumentsBeforeTempAndOmitItWhenAbsent) {
  EXPECT_EQ(json::write_text(kWithDocs),
            R"({"home":"/home/u","desktop":"/home/u/Desktop","downloads":"/home/u/Downloads",)"
            R"("documents":"/home/u/Documents","temp":"/tmp"})");
  EXPECT_EQ(json::dump_value(json::write_value(kWithDocs)),
            R"({"desktop":"/home/u/Desktop","documents":"/home/u/Documents","downloads":"/home/u/Downloads",)"
            R"("home":"/home/u","temp":"/tmp"})");
  P no_docs = kWithDocs;
  no_docs.documents.reset();
  const std::string text = json::write_text(no_docs);
  EXPECT_EQ(text, R"({"home":"/home/u","desktop":"/home/u/Desktop","downloads":"/home/u/Downloads","temp":"/tmp"})");
  EXPECT_EQ(read_both<P>(text), no_docs);
  EXPECT_EQ(read_both<P>(json::write_text(kWithDocs)), kWithDocs);
}

TEST(KnownUserPaths, IndentedTextKeepsDeclarationOrder) {
  EXPECT_EQ(json::write_pretty_text(kWithDocs),
            "{\n"
            "  \"home\": \"/home/u\",\n"
            "  \"desktop\": \"/home/u/Desktop\",\n"
            "  \"downloads\": \"/home/u/Downloads\",\n"
            "  \"documents\": \"/home/u/Documents\",\n"
            "  \"temp\": \"/tmp\"\n"
            "}");
  EXPECT_EQ(read_both<P>(json::write_pretty_text(kWithDocs)), kWithDocs);
  // Brackets, commas and colons inside texts are not structure.
  const P odd{"/a,b", "/{x}", "/[y]:z", std::nullopt, "\"q\\"};
  EXPECT_EQ(read_both<P>(json::write_pretty_text(odd)), odd);
}

TEST(KnownUserPaths, DocumentsNullEmptyAndAbsent) {
  const auto null_docs = read_both<P>(kPaths.set("documents", "null").text());
  ASSERT_TRUE(null_docs);
  EXPECT_FALSE(null_docs->documents);
  EXPECT_EQ(json::write_text(*null_docs), kPaths.text());
  const auto empty_docs = read_both<P>(kPaths.set("documents", R"("")").text());
  ASSERT_TRUE(empty_docs);
  EXPECT_EQ(empty_docs->documents, "");
  EXPECT_EQ(json::write_text(*empty_docs),
            R"({"home":"/h","desktop":"/h/D","downloads":"/h/L","documents":"","temp":"/t"})");
  const auto empty_home = read_both<P>(kPaths.set("home", R"("")").text());
  ASSERT_TRUE(empty_home);
  EXPECT_EQ(empty_home->home, "");
}

TEST(KnownUserPaths, ReaderCases) {
  const std::string length = "expected struct KnownUserPaths with 5 elements";
  expect_outcomes<P>({
      {kPaths.reversed().text(), "ok"},
      {kPaths.set("music", R"({"deep":{"er":[1,2]}})").text(), "ok"},
      {kPaths.drop("home").drop("temp").text(), "missing field `home`"},
      {kPaths.drop("temp").text(), "missing field `temp`"},
      {kPaths.drop("home").set("Home", R"("/h")").text(), "missing field `home`"},
      {kPaths.set("home", "null").text(), "invalid type: null, expected a string"},
      {kPaths.set("desktop", "5").text(), "invalid type: integer `5`, expected a string"},
      {kPaths.set("documents", "false").text(), "invalid type: boolean `false`, expected a string"},
      {kPaths.add("desktop", R"("/x")").text(), "duplicate field `desktop`"},
      {kPaths.set("documents", "null").add("documents", R"("/d")").text(), "duplicate field `documents`"},
      {R"(["/h","/h/D","/h/L",null,"/t"])", "ok"},
      {R"(["/h","/h/D","/h/L","/h/Doc","/t"])", "ok"},
      {R"(["/h","/h/D","/h/L","/t"])", "invalid length 4, " + length},
      {R"(["/h","/h/D","/h/L",null,"/t","/x"])", "trailing characters"},
      {R"(["/h","/h/D","/h/L",null,null])", "invalid type: null, expected a string"},
      {R"("/h")", "invalid type: string \"/h\", expected struct KnownUserPaths"},
      {"null", "invalid type: null, expected struct KnownUserPaths"},
  });
  EXPECT_EQ(read_both<P>(R"(["/h","/h/D","/h/L",null,"/t"])"), (P{"/h", "/h/D", "/h/L", std::nullopt, "/t"}));
}

// The connection command hands the record over as an in-memory value.
TEST(KnownUserPaths, ReadsFromAnInMemoryValue) {
  EXPECT_EQ(json::read_value<P>(json::write_value(kWithDocs)), kWithDocs);
  nlohmann::json v = json::write_value(kWithDocs);
  v["documents"] = nullptr;
  v["extra"] = {{"a", 1}};
  const auto r = json::read_value<P>(v);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->documents);
  v.erase("temp");
  const auto missing = json::read_value<P>(v);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "missing field `temp`");
  const auto wrong = json::read_value<P>(nlohmann::json(42));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "invalid type: integer `42`, expected struct KnownUserPaths");
}

TEST(KnownUserPaths, DebugForm) {
  EXPECT_EQ(json::debug_text(kWithDocs),
            "KnownUserPaths { home: \"/home/u\", desktop: \"/home/u/Desktop\", downloads: \"/home/u/Downloads\", "
            "documents: Some(\"/home/u/Documents\"), temp: \"/tmp\" }");
  EXPECT_EQ(json::debug_text(P{"a", "b", "c", std::nullopt, "d"}),
            "KnownUserPaths { home: \"a\", desktop: \"b\", downloads: \"c\", documents: None, temp: \"d\" }");
}

}  // namespace
}  // namespace wevi_proto::test
