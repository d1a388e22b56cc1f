#include "core/input/plain_float.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using wevi_core::input::format_plain_f32;

TEST(PlainFloat, ShortestDigitsWithoutExponent) {
  const std::pair<float, const char*> cases[] = {
      {2.0f, "2"},
      {5.0f, "5"},
      {0.1f, "0.1"},
      {1.0000001f, "1.0000001"},
      {-1.5f, "-1.5"},
      {1.1920929e-7f, "0.00000011920929"},
      {1e30f, "1000000000000000000000000000000"},
      {123456.79f, "123456.79"},
      {std::numeric_limits<float>::denorm_min(), "0.000000000000000000000000000000000000000000001"},
      {0.0f, "0"},
      {-0.0f, "-0"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_plain_f32(v), text);
}

}  // namespace
