#include <gtest/gtest.h>

#include "zivara/rt/clock.hpp"
#include "zivara/server/guard.hpp"

namespace {

using namespace std::chrono_literals;
using wevi_zivara::server::AuthBruteForceGuard;
using wevi_zivara::server::bucket_key;

std::optional<asio::ip::address> ip(const char* text) { return asio::ip::make_address(text); }

TEST(BucketKey, SourcesMapToTheirBuckets) {
  struct Case {
    std::optional<asio::ip::address> peer;
    std::optional<std::string_view> key;
    std::string want;
  } cases[] = {
      {ip("127.0.0.7"), std::nullopt, "lo:127.0.0.7"},
      {ip("10.0.0.5"), std::nullopt, "v4:10.0.0"},
      {ip("10.0.0.77"), std::nullopt, "v4:10.0.0"},
      {ip("10.0.1.5"), std::nullopt, "v4:10.0.1"},
      {ip("::ffff:192.168.4.9"), std::nullopt, "v4:192.168.4"},
      {ip("::1"), std::nullopt, "lo:::1"},
      {ip("2001:db8:0a0b:1::5"), std::nullopt, "v6:2001:db8:a0b"},
      {std::nullopt, "  ABCDEF0123456789ffff  ", "relay_pk:abcdef0123456789"},
      {std::nullopt, "   ", "relay:anonymous"},
      {std::nullopt, std::nullopt, "relay:anonymous"},
  };
  for (const auto& c : cases) EXPECT_EQ(bucket_key(c.peer, c.key), c.want);
}

class GuardTest : public testing::Test {
 protected:
  wevi_zivara::rt::ManualClock clock;
  AuthBruteForceGuard guard{clock};
  void fail_n(const char* peer, int n) {
    for (int i = 0; i < n; ++i) guard.record_pin_failure(ip(peer), std::nullopt);
  }
};

TEST_F(GuardTest, TiersOf60And900And3600Seconds) {
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(guard.record_pin_failure(ip("10.1.1.1"), std::nullopt).locked);
  auto fifth = guard.record_pin_failure(ip("10.1.1.1"), std::nullopt);
  EXPECT_TRUE(fifth.locked);
  EXPECT_EQ(fifth.remaining_secs, 60u);
  clock.advance(1s);
  EXPECT_EQ(guard.check_pin_lockout_remaining_secs(ip("10.1.1.1"), std::nullopt).remaining_secs, 59u);
  clock.advance(60s);
  EXPECT_FALSE(guard.check_pin_lockout_remaining_secs(ip("10.1.1.1"), std::nullopt).locked);
  // After the lock ran out the count goes on: the 6th locks again for 60 s.
  auto sixth = guard.record_pin_failure(ip("10.1.1.1"), std::nullopt);
  EXPECT_TRUE(sixth.locked);
  EXPECT_EQ(sixth.remaining_secs, 60u);
  for (int i = 7; i <= 10; ++i) {
    clock.advance(61s);
    auto r = guard.record_pin_failure(ip("10.1.1.1"), std::nullopt);
    if (i == 10) {
      EXPECT_EQ(r.remaining_secs, 900u);
    }
  }
  for (int i = 11; i <= 20; ++i) {
    clock.advance(901s);  // each lock ran out, but less than 900 s of quiet followed it
    auto r = guard.record_pin_failure(ip("10.1.1.1"), std::nullopt);
    EXPECT_EQ(r.failures, static_cast<std::uint32_t>(i));
    if (i == 20) {
      EXPECT_EQ(r.remaining_secs, 3600u);
    }
  }
}

TEST_F(GuardTest, QuietPeriodCountsFromTheEndOfTheLastLock) {
  fail_n("10.2.2.2", 10);  // locked 900 s from now
  clock.advance(900s + 899s);
  EXPECT_EQ(guard.record_pin_failure(ip("10.2.2.2"), std::nullopt).failures, 11u);
  clock.advance(900s + 900s);  // the 11th lock (900 s) ended 900 s ago
  auto r = guard.record_pin_failure(ip("10.2.2.2"), std::nullopt);
  EXPECT_EQ(r.failures, 1u);
  EXPECT_FALSE(r.locked);
}

TEST_F(GuardTest, FiveSourcesLockTheWholeHost) {
  const char* peers[] = {"10.0.1.1", "10.0.2.1", "10.0.3.1", "10.0.4.1", "10.0.5.1"};
  for (auto* p : peers) guard.record_pin_failure(ip(p), std::nullopt);
  auto other = guard.check_pin_lockout_remaining_secs(ip("10.9.9.9"), std::nullopt);
  EXPECT_TRUE(other.locked);
  EXPECT_EQ(other.remaining_secs, 60u);
  // A successful proof clears its own bucket only: the host-wide lock stays.
  guard.clear_bucket(ip("10.0.1.1"), std::nullopt);
  EXPECT_TRUE(guard.check_pin_lockout_remaining_secs(ip("10.0.1.1"), std::nullopt).locked);
  guard.reset_all();
  EXPECT_FALSE(guard.check_pin_lockout_remaining_secs(ip("10.0.1.1"), std::nullopt).locked);
}

TEST_F(GuardTest, SameSlash24SharesABucketAndTheNextIsApart) {
  fail_n("10.0.0.5", 3);
  fail_n("10.0.0.77", 2);
  EXPECT_TRUE(guard.check_pin_lockout_remaining_secs(ip("10.0.0.200"), std::nullopt).locked);
  EXPECT_FALSE(guard.check_pin_lockout_remaining_secs(ip("10.0.1.5"), std::nullopt).locked);
}

// One peer repeating wrong PINs locks its own source, however long it keeps
// on; everyone else still gets their PIN checked. The host-wide lock needs
// failures from many sources.
TEST_F(GuardTest, OnePeerLocksOnlyItsOwnSource) {
  fail_n("10.0.0.5", 5);
  EXPECT_TRUE(guard.check_pin_lockout_remaining_secs(ip("10.0.0.5"), std::nullopt).locked);
  for (const char* other : {"10.0.1.5", "192.168.1.9", "2001:db8::7", "127.0.0.1", "::1"})
    EXPECT_FALSE(guard.check_pin_lockout_remaining_secs(ip(other), std::nullopt).locked) << other;
  // A wrong PIN each time the lock runs out keeps that source locked, and only that source.
  for (int i = 0; i < 12; ++i) {
    clock.advance(61s);
    EXPECT_TRUE(guard.record_pin_failure(ip("10.0.0.5"), std::nullopt).locked);
    auto r = guard.reserve_attempt(ip("10.0.1.5"), std::nullopt);
    EXPECT_TRUE(r.granted);
    guard.release(r);
  }
  auto other = guard.reserve_attempt(ip("2001:db8::7"), std::nullopt);
  EXPECT_TRUE(other.granted);
  guard.release(other);
  // Four more failing sources: five sources in all lock the host.
  fail_n("10.0.2.5", 1);
  fail_n("10.0.3.5", 1);
  fail_n("10.0.4.5", 1);
  EXPECT_FALSE(guard.check_pin_lockout_remaining_secs(ip("2001:db8::7"), std::nullopt).locked);
  fail_n("10.0.5.5", 1);
  EXPECT_TRUE(guard.check_pin_lockout_remaining_secs(ip("2001:db8::7"), std::nullopt).locked);
}

// What the host's person is shown: each lock with the address of the latest
// wrong PIN, the count and the time left; the host-wide lock first.
TEST_F(GuardTest, ActiveLocksSayWhereFromHowManyAndHowLong) {
  using wevi_zivara::server::ActiveLock;
  EXPECT_TRUE(guard.active_locks().empty());
  fail_n("10.0.0.5", 4);
  EXPECT_TRUE(guard.active_locks().empty());  // counted, not locked
  fail_n("::ffff:10.0.0.9", 1);
  EXPECT_EQ(guard.active_locks(), (std::vector<ActiveLock>{{"10.0.0.9", false, 5, 60s}}));
  clock.advance(20s);
  auto r = guard.reserve_attempt(std::nullopt, "abcdef0123456789");
  ASSERT_TRUE(r.granted);
  for (int i = 0; i < 4; ++i) guard.record_pin_failure(std::nullopt, "abcdef0123456789");
  guard.confirm_failure(r);
  fail_n("10.0.2.1", 1);
  fail_n("10.0.3.1", 1);
  fail_n("10.0.4.1", 1);  // the fifth failing source
  EXPECT_EQ(guard.active_locks(),
            (std::vector<ActiveLock>{{"", true, 5, 60s}, {"", false, 5, 60s}, {"10.0.0.9", false, 5, 40s}}));
  clock.advance(60s);
  EXPECT_TRUE(guard.active_locks().empty());
}

TEST_F(GuardTest, ReservationsBoundParallelAttempts) {
  std::vector<AuthBruteForceGuard::Reservation> granted;
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    auto r = guard.reserve_attempt(ip("127.0.0.3"), std::nullopt);
    if (r.granted) {
      granted.push_back(r);
    } else {
      ++refused;
      EXPECT_TRUE(r.lock.locked);
    }
  }
  EXPECT_EQ(granted.size(), 4u);
  EXPECT_EQ(refused, 4);
  for (auto& r : granted) EXPECT_FALSE(guard.confirm_failure(r).locked);
  auto fifth = guard.reserve_attempt(ip("127.0.0.3"), std::nullopt);
  ASSERT_TRUE(fifth.granted);
  EXPECT_FALSE(guard.reserve_attempt(ip("127.0.0.3"), std::nullopt).granted);
  EXPECT_TRUE(guard.confirm_failure(fifth).locked);
  // A released reservation counts nothing.
  guard.reset_all();
  auto r = guard.reserve_attempt(ip("127.0.0.4"), std::nullopt);
  guard.release(r);
  EXPECT_EQ(guard.record_pin_failure(ip("127.0.0.4"), std::nullopt).failures, 1u);
}

TEST(GuardTable, OneGuardPerTrimmedHostId) {
  auto a = AuthBruteForceGuard::for_host_id("guard-table-host");
  auto b = AuthBruteForceGuard::for_host_id("  guard-table-host ");
  auto c = AuthBruteForceGuard::for_host_id("guard-table-other");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
}

}  // namespace
