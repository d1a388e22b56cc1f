// UI tree nodes: writers (empty texts left out), both readers, the bounds
// array and the debug form.
#include "proto/content/ui_node.hpp"

#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

using N = UiNodeSummary;

const Obj kNode = {{"id", R"("n1")"}, {"role", R"("button")"}, {"bounds", "[10,20,30,40]"}};

TEST(UiNode, WritersLeaveOutEmptyTitleAndValue) {
  N n{"n1", "button", "", "", {-5, -7, 0, 0}, true, false, true, 3};
  EXPECT_EQ(json::write_text(n), R"({"id":"n1","role":"button","bounds":[-5,-7,0,0],"enabled":true,)"
                                 R"("focused":false,"clickable":true,"depth":3})");
  EXPECT_EQ(read_both<N>(json::write_text(n)), n);
  n.title = "OK";
  n.value = "v";
  const std::string text = json::write_text(n);
  EXPECT_EQ(text, R"({"id":"n1","role":"button","title":"OK","value":"v","bounds":[-5,-7,0,0],"enabled":true,)"
                  R"("focused":false,"clickable":true,"depth":3})");
  const std::string printed = json::dump_value(json::write_value(n));
  EXPECT_EQ(printed, R"({"bounds":[-5,-7,0,0],"clickable":true,"depth":3,"enabled":true,"focused":false,)"
                     R"("id":"n1","role":"button","title":"OK","value":"v"})");
  EXPECT_EQ(read_both<N>(text), n);
  EXPECT_EQ(read_both<N>(printed), n);
}

TEST(UiNode, DefaultsAndEmptyTexts) {
  const auto n = read_both<N>(kNode.set("title", R"("")").text());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, (N{"n1", "button", "", "", {10, 20, 30, 40}, false, false, false, 0}));
  EXPECT_EQ(json::write_text(*n), R"({"id":"n1","role":"button","bounds":[10,20,30,40],"enabled":false,)"
                                  R"("focused":false,"clickable":false,"depth":0})");
}

TEST(UiNode, ReaderCases) {
  const std::string length = "expected struct UiNodeSummary with 9 elements";
  const std::string bounds4 = "expected an array of length 4";
  expect_outcomes<N>({
      {kNode.text(), "ok"},
      {kNode.set("title", R"("T")").set("depth", "2").reversed().text(), "ok"},
      {kNode.set("children", R"([{"id":"x"}])").text(), "ok"},
      {kNode.set("depth", "255").text(), "ok"},
      {kNode.set("depth", "256").text(), "invalid value: integer `256`, expected u8"},
      {kNode.set("depth", "-1").text(), "invalid value: integer `-1`, expected u8"},
      {kNode.set("depth", "1.5").text(), "invalid type: floating point `1.5`, expected u8"},
      {kNode.set("title", "null").text(), "invalid type: null, expected a string"},
      {kNode.set("enabled", "null").text(), "invalid type: null, expected a boolean"},
      {kNode.set("depth", "null").text(), "invalid type: null, expected u8"},
      {kNode.set("bounds", "[-2147483648,2147483647,0,0]").text(), "ok"},
      {kNode.set("bounds", "[10.0,20.0,30.0,40.0]").text(), "invalid type: floating point `10.0`, expected i32"},
      {kNode.set("bounds", "[1,2,3]").text(), "invalid length 3, " + bounds4},
      {kNode.set("bounds", "[1,2,3,4,5]").text(), "trailing characters"},
      {kNode.set("bounds", "[2147483648,0,0,0]").text(), "invalid value: integer `2147483648`, expected i32"},
      {kNode.set("bounds", "[0,-2147483649,0,0]").text(), "invalid value: integer `-2147483649`, expected i32"},
      {kNode.set("bounds", "[0,1e3,0,0]").text(), "invalid type: floating point `1000.0`, expected i32"},
      {kNode.set("bounds", R"({"x":1,"y":2,"width":3,"height":4})").text(), "invalid type: map, " + bounds4},
      {kNode.set("bounds", "null").text(), "invalid type: null, " + bounds4},
      {kNode.drop("bounds").text(), "missing field `bounds`"},
      {kNode.drop("role").drop("bounds").text(), "missing field `role`"},
      {kNode.add("id", R"("n2")").text(), "duplicate field `id`"},
      {R"(["n1","button","","",[1,2,3,4]])", "ok"},
      {R"(["n1","button","t","v",[1,2,3,4],true,true,true,9])", "ok"},
      {R"(["n1","button","","",[1,2,3,4],true,true,true,9,0])", "trailing characters"},
      {R"(["n1","button","",""])", "invalid length 4, " + length},
      {R"(["n1","button"])", "invalid length 2, " + length},
      {"5", "invalid type: integer `5`, expected struct UiNodeSummary"},
  });
  EXPECT_EQ(read_both<N>(R"(["n1","button","","",[1,2,3,4]])"),
            (N{"n1", "button", "", "", {1, 2, 3, 4}, false, false, false, 0}));
  EXPECT_EQ(read_both<N>(kNode.reversed().text()), read_both<N>(kNode.text()));
}

TEST(UiNode, ListsFailAsAWhole) {
  EXPECT_EQ(outcome<std::vector<N>>("[" + kNode.text() + "," + kNode.set("depth", "300").text() + "]"),
            "invalid value: integer `300`, expected u8");
}

TEST(UiNode, DebugForm) {
  EXPECT_EQ(json::debug_text(N{"n1", "button", "", "", {-1, 2, 3, 4}, true, false, false, 7}),
            "UiNodeSummary { id: \"n1\", role: \"button\", title: \"\", value: \"\", bounds: [-1, 2, 3, 4], "
            "enabled: true, focused: false, clickable: false, depth: 7 }");
}

}  // namespace
}  // namespace wevi_proto::test
