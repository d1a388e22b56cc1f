/*
 * Checks that guarded values reach callers only through callbacks whose outcome is a result or an
 * error text, and that floating-point numbers convert to integers without leaving the target's
 * range. A callback that throws shuts the value off for later calls.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "zivara/rt/guarded.hpp"
#include "zivara/rt/saturating.hpp"

using namespace wevi_zivara::rt;

TEST(Guarded, HolderThatThrowsPoisonsEveryLaterAccess) {
  Guarded<int> g("rpc_waiters", 1);
  auto broken = g.with([](int& v) -> int {
    v = 99;  // half-way update
    throw std::runtime_error("boom");
  });
  // The exception does not reach the caller; it comes back as an error. The read below fails too,
  // so the half-written 99 is never seen.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "rpc_waiters poisoned");
  EXPECT_TRUE(g.poisoned());
  auto read = g.read([](const int& v) { return v; });
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "rpc_waiters poisoned");
}

TEST(Guarded, SharedVariantReadsAndWrites) {
  SharedGuarded<std::string> g("cache", "a");
  ASSERT_TRUE(g.with([](std::string& s) { s += "b"; }));
  auto r = g.read([](const std::string& s) { return s; });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "ab");
  EXPECT_FALSE(g.poisoned());
}

TEST(SaturatingCast, Table) {
  struct Case {
    double in;
    std::int64_t i64;
    std::uint8_t u8;
    std::int32_t i32;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Fractions drop toward zero, out-of-range values clamp per type, and NaN gives 0: 256.0 stays
  // 256 in the wider types but becomes 255 in uint8_t.
  const Case cases[] = {
      {0.0, 0, 0, 0},
      {-0.9, 0, 0, 0},
      {2.9, 2, 2, 2},
      {-2.9, -2, 0, -2},
      {255.5, 255, 255, 255},
      {256.0, 256, 255, 256},
      {-1.0, -1, 0, -1},
      {1e300, INT64_MAX, 255, INT32_MAX},
      {-1e300, INT64_MIN, 0, INT32_MIN},
      {9223372036854775808.0, INT64_MAX, 255, INT32_MAX},
      {inf, INT64_MAX, 255, INT32_MAX},
      {-inf, INT64_MIN, 0, INT32_MIN},
      {std::nan(""), 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_cast<std::int64_t>(c.in), c.i64) << c.in;
    EXPECT_EQ(saturating_cast<std::uint8_t>(c.in), c.u8) << c.in;
    EXPECT_EQ(saturating_cast<std::int32_t>(c.in), c.i32) << c.in;
  }
  // A float cannot hold UINT64_MAX; this literal is 2^64, one past it, where a plain cast would be
  // undefined.
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.8446744073709552e19f), UINT64_MAX);
}
