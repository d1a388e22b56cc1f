// Crop rectangles: writers and both readers.
#include "proto/content/crop_rect.hpp"

#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

using C = CropRect;

const Obj kCrop = {{"x", "0"}, {"y", "0"}, {"width", "1"}, {"height", "1"}};

TEST(CropRect, Writers) {
  EXPECT_EQ(json::write_text(C{0, 0, 1, 1}), R"({"x":0,"y":0,"width":1,"height":1})");
  const C max{UINT32_MAX, 1, 0, 2};
  EXPECT_EQ(json::dump_value(json::write_value(max)), R"({"height":2,"width":0,"x":4294967295,"y":1})");
  EXPECT_TRUE(json::write_value(max)["x"].is_number_unsigned());
  EXPECT_EQ(read_both<C>(json::write_text(max)), max);
  EXPECT_EQ(read_both<C>(json::dump_value(json::write_value(max))), max);
}

TEST(CropRect, ReaderCases) {
  const std::string length = "expected struct CropRect with 4 elements";
  expect_outcomes<C>({
      {kCrop.text(), "ok"},
      {kCrop.reversed().text(), "ok"},
      {kCrop.set("width", "0").text(), "ok"},
      {kCrop.set("scale", R"([1,{"a":null}])").text(), "ok"},
      {kCrop.set("x", "4294967295").text(), "ok"},
      {kCrop.set("x", "4294967296").text(), "invalid value: integer `4294967296`, expected u32"},
      {kCrop.set("y", "-1").text(), "invalid value: integer `-1`, expected u32"},
      {kCrop.set("y", "18446744073709551615").text(), "invalid value: integer `18446744073709551615`, expected u32"},
      {kCrop.set("y", "18446744073709551616").text(),
       "invalid type: floating point `1.8446744073709552e19`, expected u32"},
      {kCrop.set("width", "10.0").text(), "invalid type: floating point `10.0`, expected u32"},
      {kCrop.set("width", "1e3").text(), "invalid type: floating point `1000.0`, expected u32"},
      {kCrop.set("height", R"("1")").text(), "invalid type: string \"1\", expected u32"},
      {kCrop.set("height", "null").text(), "invalid type: null, expected u32"},
      {kCrop.drop("height").text(), "missing field `height`"},
      {kCrop.drop("y").drop("height").text(), "missing field `y`"},
      {kCrop.add("x", "1").text(), "duplicate field `x`"},
      {kCrop.drop("X").set("X", "1").drop("x").text(), "missing field `x`"},
      {"[1,2,3,4]", "ok"},
      {"[1,2,3]", "invalid length 3, " + length},
      {"[1,2,3,4,5]", "trailing characters"},
      {"true", "invalid type: boolean `true`, expected struct CropRect"},
  });
  EXPECT_EQ(read_both<C>("[1,2,3,4]"), (C{1, 2, 3, 4}));
}

}  // namespace
}  // namespace wevi_proto::test
