// The silent upgrade's bookkeeping on the state's manual clock: the back-off
// after failed relay-to-direct attempts (8, 20, 45, 120, then 300 s), a
// network change that restarts it, the rebind throttle (30, 30, 60, then
// 120 s; the fast path seen up sets it back; a network change always
// rebinds), the bound of 64 hosts, and a poisoned map.
#include <stdexcept>

#include "app/commands/connect/upgrade_backoff.hpp"
#include "relay_test.hpp"

namespace {

using namespace wevi_test::relay_commands;
using std::chrono::seconds;

class Backoff : public StageTest {
 protected:
  Backoff() { stage.use_clock(clock); }
  std::optional<wevi_zivara_app_lib::SilentUpgradeBackoffState> record(const std::string& host) {
    return stage.state()
        .silent_upgrade_backoff
        .read([&](const auto& m) -> std::optional<wevi_zivara_app_lib::SilentUpgradeBackoffState> {
          auto it = m.find(host);
          return it == m.end() ? std::nullopt : std::optional(it->second);
        })
        .value_or(std::nullopt);
  }
  bool backing_off(const std::string& host) { return commands::silent_upgrade_backing_off(stage.state(), host); }
  bool rebind(const std::string& host, bool up, bool changed) {
    return commands::take_udp_rebind_turn(stage.state(), host, up, changed);
  }
  void poison() {
    (void)stage.state().silent_upgrade_backoff.with([](auto&) -> int { throw std::runtime_error("poison"); });
  }

  wevi_zivara::rt::ManualClock clock;
};

TEST(BackoffTables, DelaysAndIntervals) {
  const std::pair<std::uint32_t, int> delays[] = {{0, 0}, {1, 8}, {2, 20}, {3, 45}, {4, 120}, {5, 300}, {9, 300}};
  for (auto [failures, secs] : delays) EXPECT_EQ(commands::silent_upgrade_delay(failures), seconds(secs)) << failures;
  const std::pair<std::uint32_t, int> intervals[] = {{0, 30}, {1, 30}, {2, 60}, {3, 120}, {40, 120}};
  for (auto [rebinds, secs] : intervals) EXPECT_EQ(commands::udp_rebind_interval(rebinds), seconds(secs)) << rebinds;
}

TEST_F(Backoff, FailuresGrowTheWaitAndANetworkChangeRestartsIt) {
  const std::string host = "host-a";
  EXPECT_FALSE(backing_off(host));  // no record: may try
  // Each failure is recorded when the attempt that was allowed ends.
  for (int wait : {8, 20, 45, 120, 300, 300}) {
    commands::record_silent_upgrade_failure(stage.state(), " host-a ");
    ASSERT_TRUE(backing_off(host));
    clock.advance(seconds(wait) - std::chrono::milliseconds(1));
    EXPECT_TRUE(backing_off(host)) << wait;
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(backing_off(host)) << wait;
  }
  EXPECT_EQ(record(host)->failures, 6u);

  commands::record_silent_upgrade_failure(stage.state(), host);
  ASSERT_TRUE(backing_off(host));
  commands::restart_silent_upgrade_backoff(stage.state(), host);
  EXPECT_FALSE(backing_off(host));
  EXPECT_EQ(record(host)->failures, 0u);
  commands::record_silent_upgrade_failure(stage.state(), host);
  clock.advance(seconds(8));
  EXPECT_FALSE(backing_off(host));  // the sequence starts over at 8 s

  // Any successful connect lets the host try at once.
  commands::record_silent_upgrade_failure(stage.state(), host);
  ASSERT_TRUE(backing_off(host));
  stage.state().clear_silent_upgrade_backoff(host);
  EXPECT_FALSE(backing_off(host));
  EXPECT_FALSE(record(host));
}

TEST_F(Backoff, RebindThrottleCalledEverySecond) {
  const std::string host = "host-r";
  std::vector<int> rebound_at;
  for (int t = 0; t <= 400; ++t) {
    if (rebind(host, false, false)) rebound_at.push_back(t);
    clock.advance(seconds(1));
  }
  EXPECT_EQ(rebound_at, (std::vector<int>{0, 30, 90, 210, 330}));
  EXPECT_EQ(record(host)->udp_rebinds, 5u);
}

TEST_F(Backoff, RebindThrottleFollowsTheFastPathAndNetworkChanges) {
  const std::string host = "host-r";
  ASSERT_TRUE(rebind(host, false, false));
  clock.advance(seconds(30));
  ASSERT_TRUE(rebind(host, false, false));  // count 2: next after 60 s
  clock.advance(seconds(30));
  EXPECT_FALSE(rebind(host, false, false));

  // The fast path seen up: no rebind, the count back to 0, the interval 30 s again.
  EXPECT_FALSE(rebind(host, true, false));
  EXPECT_EQ(record(host)->udp_rebinds, 0u);
  EXPECT_TRUE(rebind(host, false, false));  // 30 s since the last rebind
  EXPECT_FALSE(rebind(host, false, false));

  // A network change rebinds at once, even with the fast path up, and restarts the sequence.
  EXPECT_TRUE(rebind(host, true, true));
  EXPECT_EQ(record(host)->udp_rebinds, 1u);
  clock.advance(seconds(29));
  EXPECT_FALSE(rebind(host, false, false));
  clock.advance(seconds(1));
  EXPECT_TRUE(rebind(host, false, false));

  // The fast path up with no record makes none.
  EXPECT_FALSE(rebind("other", true, false));
  EXPECT_FALSE(record("other"));
}

TEST_F(Backoff, AtMost64HostsTheSoonestGoesFirst) {
  for (int i = 0; i < 64; ++i) {
    commands::record_silent_upgrade_failure(stage.state(), "h" + std::to_string(i));
    clock.advance(seconds(1));
  }
  commands::record_silent_upgrade_failure(stage.state(), "h-new");
  EXPECT_EQ(stage.state().silent_upgrade_backoff.read([](const auto& m) { return m.size(); }).value_or(0), 64u);
  EXPECT_FALSE(record("h0"));  // its next attempt came first
  EXPECT_TRUE(record("h1"));
  EXPECT_TRUE(record("h-new"));
}

TEST_F(Backoff, APoisonedMapRecordsNothingAndRebindsOnlyOnANetworkChange) {
  poison();
  commands::record_silent_upgrade_failure(stage.state(), "host-p");
  EXPECT_FALSE(backing_off("host-p"));  // the gate lets the attempt run
  EXPECT_FALSE(rebind("host-p", false, false));
  EXPECT_TRUE(rebind("host-p", false, true));
}

}  // namespace
