// The indented text form: two blanks per level, member order kept.
#include <gtest/gtest.h>

#include "proto/json/pretty.hpp"

namespace wevi_proto {
namespace {

TEST(JsonIndentText, NestingAndEmptyContainers) {
  EXPECT_EQ(json::indent_text(R"({"a":[1,{"b":[]},{}],"c":{"d":"x\"]"}})"),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": []\n"
            "    },\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": \"x\\\"]\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(json::indent_text("[]"), "[]");
  EXPECT_EQ(json::indent_text(R"("a:b")"), R"("a:b")");
}

}  // namespace
}  // namespace wevi_proto
