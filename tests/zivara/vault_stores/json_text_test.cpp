/*
 * Indents compact JSON without parsing it into values, and splits arrays and objects into the raw
 * text of their parts. The expected results are fixed strings, apart from one test that takes them
 * from Python's json module. Text inside strings must never be mistaken for structure.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "proto/json/pretty.hpp"
#include "zivara/vault_stores/json_text.hpp"

namespace vs = wevi_zivara::vault_stores;

TEST(PrettyJsonText, IndentsLikeTheTwoSpacePrettyForm) {
  struct Case {
    std::string compact;
    std::string pretty;
  };
  const Case cases[] = {
      {"[]", "[]"},
      {"{}", "{}"},
      {R"([{"a":1,"b":[]}])", "[\n  {\n    \"a\": 1,\n    \"b\": []\n  }\n]"},
      {R"({"z":true,"a":{"k":[1,2]}})",
       "{\n  \"z\": true,\n  \"a\": {\n    \"k\": [\n      1,\n      2\n    ]\n  }\n}"},
      // Brackets, commas, colons and escaped quotes inside strings are text.
      {R"(["a,b:{[\"]}\\",""])", "[\n  \"a,b:{[\\\"]}\\\\\",\n  \"\"\n]"},
  };
  for (const Case& c : cases) EXPECT_EQ(wevi_proto::json::indent_text(c.compact), c.pretty) << c.compact;
}

TEST(SplitJson, ElementsAndMembersKeepTheirRawText) {
  // Blanks around an element are dropped and those inside it are kept. The comma in [1, 2] lies
  // deeper and does not split.
  auto elements = vs::split_array_elements(R"( [ {"a": [1, 2]} , "x" ,3 ] )");
  ASSERT_TRUE(elements);
  EXPECT_EQ(*elements, (std::vector<std::string_view>{R"({"a": [1, 2]})", R"("x")", "3"}));

  auto members = vs::split_object_members(R"({"k\u0041": {"x":1}, "k": null, "k": 2})");
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "kA");
  EXPECT_EQ((*members)[0].second, R"({"x":1})");
  EXPECT_EQ((*members)[2].second, "2");
}

TEST(SplitJson, RefusesTextThatIsNotOneContainer) {
  for (std::string_view text : {"", "{}", "[1,", "[1] [2]", "[1,]", "\"[]\""}) {
    EXPECT_FALSE(vs::split_array_elements(text)) << text;
  }
  for (std::string_view text : {"[]", "{\"a\":}", "{\"a\":1} x"}) EXPECT_FALSE(vs::split_object_members(text)) << text;
}

// Python's json module as the peer: json.dumps(..., indent=2, ensure_ascii=False) prints
// the same two-space pretty form, keeping member order.
TEST(PrettyJsonText, MatchesPythonsIndentedDump) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not available";
  const std::string compact =
      R"([{"host_id":"h\"1\\","host_name":"名前 \u001f\t","addr":"[::1]:1,2","security_pin":"enc:v1:00:ff"},)"
      R"({"z":{},"a":[],"n":[1,-2,true,false,null,{"k":[[]]}]}])";
  char tmpl[] = "/tmp/wevi-pretty-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, compact.data(), compact.size()), static_cast<ssize_t>(compact.size()));
  ::close(fd);
  // sys.stdout.write adds no final newline, unlike print, and indent_text gives none either.
  const std::string cmd = std::string(
                              "python3 -c 'import json,sys; "
                              "sys.stdout.write(json.dumps(json.load(sys.stdin), indent=2, ensure_ascii=False))' < ") +
                          tmpl;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string peer;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) peer.append(buf, n);
  // pclose waits for the command and returns its status, so a Python failure is reported as such
  // and not only as a text mismatch.
  EXPECT_EQ(::pclose(pipe), 0);
  ::unlink(tmpl);
  EXPECT_EQ(wevi_proto::json::indent_text(compact), peer);
}
