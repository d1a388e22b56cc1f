/*
 * Checks how a stored port mapping becomes advertised addresses, and when readers must return
 * nothing. The first tests use their own PortMapState and a manual clock, passing the switch and
 * the time in explicitly. The last two go through the process-wide state and switch, so they use
 * the real clock and put the defaults back at the end. A mapping is visible only while the switch
 * is on, the lock is not poisoned, the snapshot is under 2700 seconds old and its address is
 * publicly routable.
 */
#include <gtest/gtest.h>

#include "ipv4_text.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/portmap/snapshot.hpp"
#include "zivara/portmap/switch.hpp"

namespace wevi_zivara::portmap {
namespace {

using namespace std::chrono_literals;

// Takes the TCP port before the UDP port, as PortMapSnapshot does. Both have the same type, so
// swapped arguments would compile.
PortMapSnapshot mapped(rt::MonoTime at, const char* external, std::optional<std::uint16_t> tcp,
                       std::optional<std::uint16_t> udp) {
  return PortMapSnapshot{at, kMethodNatPmp, tcp, udp, ip(external)};
}

TEST(AdvertisedAddrs, TableOfSnapshots) {
  rt::MonoTime t{};
  struct Case {
    const char* name;
    PortMapSnapshot snap;
    std::vector<std::string> want;
  } cases[] = {
      {"both ports", mapped(t, "203.0.113.2", 7001, 7001), {"203.0.113.2:7001", "udp://203.0.113.2:7001"}},
      {"different ports", mapped(t, "198.51.100.7", 1024, 40000), {"198.51.100.7:1024", "udp://198.51.100.7:40000"}},
      {"udp only", mapped(t, "203.0.113.2", std::nullopt, 7001), {"udp://203.0.113.2:7001"}},
      {"tcp only", mapped(t, "203.0.113.2", 7001, std::nullopt), {"203.0.113.2:7001"}},
      {"zero ports", mapped(t, "203.0.113.2", 0, 0), {}},
      {"benchmark space", mapped(t, "198.19.0.1", 7001, 7001), {}},
      {"shared space", mapped(t, "100.72.0.9", 7001, 7001), {}},
      {"no address", PortMapSnapshot{t, kMethodPcp, 7001, 7001, std::nullopt}, {}},
      {"empty", PortMapSnapshot{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.snap.advertised_wan_addrs(), c.want) << c.name;
}

TEST(Freshness, UsedUpTo2699SecondsNotAt2700) {
  rt::ManualClock clock;
  PortMapState state;
  ASSERT_TRUE(state.store(mapped(clock.now(), "203.0.113.2", 7001, 7001)));
  // An age of 2699.999 s is still fresh. One more millisecond below makes it exactly 2700 s, which
  // already counts as stale.
  clock.advance(2699s + 999ms);
  EXPECT_EQ(portmap_wan_addrs(&state, true, clock.now()),
            (std::vector<std::string>{"203.0.113.2:7001", "udp://203.0.113.2:7001"}));
  EXPECT_EQ(portmap_external_ipv4(&state, true, clock.now()), ip("203.0.113.2"));
  clock.advance(1ms);
  EXPECT_TRUE(portmap_wan_addrs(&state, true, clock.now()).empty());
  EXPECT_FALSE(portmap_external_ipv4(&state, true, clock.now()));
  // The stale snapshot itself stays in place until replaced or invalidated.
  EXPECT_TRUE(state.snapshot()->updated_at);
}

TEST(Readers, NothingWhenSwitchOffCellMissingPoisonedOrNotRoutable) {
  rt::ManualClock clock;
  PortMapState state;
  // This snapshot is fresh and routable, so each empty answer taken from it below is due to the
  // one condition being tested.
  ASSERT_TRUE(state.store(mapped(clock.now(), "203.0.113.2", 7001, 7001)));
  EXPECT_TRUE(portmap_wan_addrs(&state, false, clock.now()).empty());
  EXPECT_FALSE(portmap_external_ipv4(&state, false, clock.now()));
  // A null state pointer is accepted and reads as no mapping.
  EXPECT_TRUE(portmap_wan_addrs(nullptr, true, clock.now()).empty());
  EXPECT_FALSE(portmap_external_ipv4(nullptr, true, clock.now()));

  PortMapState never_mapped;
  EXPECT_TRUE(portmap_wan_addrs(&never_mapped, true, clock.now()).empty());

  PortMapState odd;
  ASSERT_TRUE(odd.store(mapped(clock.now(), "10.0.0.2", 7001, 7001)));
  EXPECT_FALSE(portmap_external_ipv4(&odd, true, clock.now()));

  (void)state.guarded().with([](PortMapSnapshot&) { throw 1; });
  // The throw inside the guarded section poisoned the lock, so even the good snapshot stored at
  // the top can no longer be read.
  EXPECT_TRUE(portmap_wan_addrs(&state, true, clock.now()).empty());
  EXPECT_FALSE(portmap_external_ipv4(&state, true, clock.now()));
}

TEST(PortMapState, PoisonedLockKeepsNothingAndResetsNothing) {
  rt::ManualClock clock;
  PortMapState state;
  (void)state.guarded().with([](PortMapSnapshot&) { throw 1; });
  EXPECT_FALSE(state.store(mapped(clock.now(), "203.0.113.2", 7001, 7001)));
  state.reset();  // must not crash or clear the poison
  // A poisoned state gives no snapshot at all, which differs from the empty PortMapSnapshot that a
  // reset leaves behind.
  EXPECT_FALSE(state.snapshot());
}

TEST(PortMapState, ResetEmpties) {
  rt::ManualClock clock;
  PortMapState state;
  ASSERT_TRUE(state.store(mapped(clock.now(), "203.0.113.2", 7001, 7001)));
  state.reset();
  EXPECT_EQ(state.snapshot(), PortMapSnapshot{});
}

// The process-wide readers follow the installed profile switch, which is
// off by default.
TEST(ProcessReaders, DormantByDefaultAndInvalidation) {
  // An empty function means off. It is set explicitly because the switch is shared by the whole
  // process and another test may have changed it.
  install_portmap_switch({});
  EXPECT_FALSE(portmap_enabled());
  // Stamped with the system clock because the active_ readers take no time argument; a manual time
  // could look stale to them.
  portmap_state().store(mapped(rt::system_clock().now(), "203.0.113.2", 7001, 7001));
  EXPECT_TRUE(active_portmap_wan_addrs().empty());
  EXPECT_FALSE(active_portmap_external_ipv4());

  install_portmap_switch([] { return true; });
  EXPECT_EQ(active_portmap_wan_addrs(), (std::vector<std::string>{"203.0.113.2:7001", "udp://203.0.113.2:7001"}));
  EXPECT_EQ(active_portmap_external_ipv4(), ip("203.0.113.2"));
  invalidate_portmap_cache();
  EXPECT_TRUE(active_portmap_wan_addrs().empty());
  // Invalidation empties the stored snapshot itself, whereas switching off only hides it from the
  // readers.
  EXPECT_EQ(portmap_state().snapshot(), PortMapSnapshot{});
  install_portmap_switch({});
}

// The program's switch reads the process's active network profile at every
// call: a profile taken later (from the cloud, say) counts at once, for the
// readers too.
TEST(ProfileSwitch, FollowsEveryChangeOfTheActiveProfile) {
  install_profile_portmap_switch();
  EXPECT_FALSE(portmap_enabled()) << "the built-in default is off";
  portmap_state().store(mapped(rt::system_clock().now(), "203.0.113.2", 7001, 7001));
  // The snapshot is stored once, before the loop. Its return in the third round shows that turning
  // the profile off hides the mapping without erasing it, and that the switch need not be
  // installed again.
  for (bool on : {true, false, true}) {
    auto profile = net_profile::active_network_profile();
    // Changes a local copy; nothing takes effect until apply_network_profile.
    profile.enable_upnp_portmap = on;
    ASSERT_EQ(net_profile::apply_network_profile(profile, false).enable_upnp_portmap, on);
    EXPECT_EQ(portmap_enabled(), on);
    EXPECT_EQ(active_portmap_external_ipv4(), on ? std::optional(ip("203.0.113.2")) : std::nullopt);
  }
  (void)net_profile::apply_network_profile({}, true);
  // The state, switch and profile outlive this test, so all three are put back for whatever runs
  // next.
  invalidate_portmap_cache();
  install_portmap_switch({});
}

}  // namespace
}  // namespace wevi_zivara::portmap
