// The controller's punch-hole cooldown (one request per target device and
// network per 8 s) and the host's cleaning of a controller's candidates.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/netns.hpp"
#include "zivara/cloud/agent/punch_limits.hpp"
#include "zivara/ws/addr/ip_class.hpp"

namespace wevi_zivara::cloud {
namespace {

using namespace std::chrono_literals;
using Addrs = std::vector<std::string>;
namespace netns = wevi_test::netns;

constexpr std::uint64_t kHome = 0x1111, kCafe = 0x2222;

// "ask" or the reused answer joined by ",".
std::string acquire(PunchHoleCooldown& c, std::string_view target, std::uint64_t fp, rt::MonoTime at) {
  auto r = c.try_acquire(target, fp, at);
  if (!r) return "ask";
  std::string out = "reuse[";
  for (std::size_t i = 0; i < r->size(); ++i) out += (i ? "," : "") + (*r)[i];
  return out + "]";
}

TEST(PunchHoleCooldown, ReusesTheLastAnswerForEightSecondsOnTheSameNetwork) {
  PunchHoleCooldown c;
  const rt::MonoTime t0{std::chrono::hours(1)};
  EXPECT_EQ(acquire(c, " host-1 ", kHome, t0), "ask");
  EXPECT_EQ(acquire(c, "host-1", kHome, t0 + 1s), "reuse[]") << "asked, not yet answered: nobody asks twice";
  c.record_response("host-1\n", kHome, {"203.0.114.7:40000", "udp://203.0.114.7:40001"});
  EXPECT_EQ(acquire(c, "host-1", kHome, t0 + 7900ms), "reuse[203.0.114.7:40000,udp://203.0.114.7:40001]");
  EXPECT_EQ(acquire(c, "host-1", kHome, t0 - 5s), "reuse[203.0.114.7:40000,udp://203.0.114.7:40001]")
      << "an attempt after the given instant counts as recent";
  EXPECT_EQ(acquire(c, "host-1", kHome, t0 + 8s), "ask") << "a reuse does not extend the window";
  EXPECT_EQ(acquire(c, "host-1", kHome, t0 + 9s), "reuse[]") << "the new attempt starts without an answer";

  EXPECT_EQ(acquire(c, "host-2", kHome, t0), "ask");
  c.record_response("host-2", kHome, {"203.0.114.9:5000"});
  EXPECT_EQ(acquire(c, "host-2", kCafe, t0 + 1s), "ask") << "another network asks again";
  c.record_response("host-2", kHome, {"203.0.114.9:5000"});
  EXPECT_EQ(acquire(c, "host-2", kCafe, t0 + 2s), "reuse[]") << "an answer for the old network is ignored";
  c.record_response("host-3", kHome, {"203.0.114.9:5000"});
  EXPECT_EQ(c.size(), 2u) << "a record creates no entry";

  EXPECT_EQ(acquire(c, " \t", kHome, t0), "reuse[]") << "a blank target is never asked for";
  EXPECT_EQ(c.size(), 2u);
  c.clear();
  EXPECT_EQ(acquire(c, "host-1", kHome, t0 + 9s), "ask");
}

TEST(PunchHoleCooldown, PrunesOnlyOldEntriesOnceItHoldsMany) {
  PunchHoleCooldown c;
  const rt::MonoTime t0{std::chrono::hours(1)};
  for (int i = 0; i < 127; ++i) ASSERT_EQ(acquire(c, "old-" + std::to_string(i), kHome, t0), "ask");
  ASSERT_EQ(acquire(c, "young", kHome, t0 + 30s), "ask");
  ASSERT_EQ(c.size(), 128u);
  EXPECT_EQ(acquire(c, "new-1", kHome, t0 + 59s), "ask");
  EXPECT_EQ(c.size(), 129u) << "all younger than 60 s: nothing goes, the table grows";
  EXPECT_EQ(acquire(c, "new-2", kHome, t0 + 60s), "ask");
  EXPECT_EQ(c.size(), 3u) << "the 127 entries 60 s old went; young, new-1 and new-2 stay";
  EXPECT_EQ(acquire(c, "young", kHome, t0 + 31s), "reuse[]");
}

TEST(PunchHoleCooldown, APoisonedLockTurnsTheLimiterOff) {
  PunchHoleCooldown c;
  const rt::MonoTime t0{std::chrono::hours(1)};
  ASSERT_EQ(acquire(c, "host-1", kHome, t0), "ask");
  (void)c.guarded().with([](auto&) { throw std::runtime_error("writer failed half-way"); });
  EXPECT_EQ(acquire(c, "host-1", kHome, t0 + 1s), "ask");
  EXPECT_EQ(acquire(c, "host-1", kHome, t0 + 2s), "ask");
  c.record_response("host-1", kHome, {"203.0.114.7:40000"});
  c.clear();
  EXPECT_EQ(c.size(), 0u);
}

// An interface list with one LAN address, 192.168.1.5/24, and nothing else.
struct OneLanAddress {
  std::optional<std::vector<ifaces::IfAddrRecord>> list = std::vector<ifaces::IfAddrRecord>(1);
  OneLanAddress() {
    auto& r = list->front();
    r.name = "eth0";
    r.up = true;
    r.family = ifaces::IfAddrRecord::Family::ipv4;
    r.ipv4 = {192, 168, 1, 5};
    r.netmask = ws::Ipv4Bytes{255, 255, 255, 0};
  }
  ifaces::InterfaceSource source() const {
    return {[this] { return list; }, [](const std::string&) { return std::optional<std::uint32_t>{}; },
            [](auto) { return std::optional<std::vector<ifaces::NamedIface>>{}; },
            [](const ws::IpBytes&, std::uint16_t) { return std::optional<ws::IpBytes>{}; }};
  }
};

TEST(PunchCandidates, KeepsUsableAddressesInCanonicalForm) {
  const OneLanAddress lan;
  const struct {
    std::string_view in;
    std::string_view plain, loopback;  // "" = dropped
  } cases[] = {
      {"198.51.99.7:40000", "198.51.99.7:40000", "198.51.99.7:40000"},
      {"  udp://100.64.1.2:5000\t", "udp://100.64.1.2:5000", "udp://100.64.1.2:5000"},
      {"198.18.0.1:5000", "198.18.0.1:5000", "198.18.0.1:5000"},
      {"240.0.0.1:5000", "240.0.0.1:5000", "240.0.0.1:5000"},
      {"0.1.2.3:5000", "0.1.2.3:5000", "0.1.2.3:5000"},
      {"198.51.99.7:1024", "198.51.99.7:1024", "198.51.99.7:1024"},
      {"198.51.99.7:01024", "198.51.99.7:1024", "198.51.99.7:1024"},
      {"198.51.99.7:80", "", ""},
      {"198.51.99.7:65536", "", ""},
      {"198.51.99.7", "", ""},
      {"UDP://198.51.99.7:5000", "", ""},
      {"udp:// 198.51.99.7:5000", "", ""},
      {"198.051.99.7:5000", "", ""},
      {"host.example:5000", "", ""},
      {"0.0.0.0:5000", "", ""},
      {"255.255.255.255:5000", "", ""},
      {"239.1.1.1:5000", "", ""},
      {"169.254.3.4:5000", "", ""},
      {"192.0.2.10:40000", "", ""},
      {"udp://203.0.113.9:5000", "", ""},
      {"127.0.0.1:5000", "", "127.0.0.1:5000"},
      {"192.168.1.7:40000", "192.168.1.7:40000", "192.168.1.7:40000"},  // this machine's own /24
      {"192.168.2.7:40000", "", "192.168.2.7:40000"},
      {"10.0.0.5:40000", "", "10.0.0.5:40000"},
      {"172.20.0.5:40000", "", "172.20.0.5:40000"},
      {"[2001:DB8:0:0::1]:5000", "[2001:db8::1]:5000", "[2001:db8::1]:5000"},
      {"udp://[2606:4700::1111]:5000", "udp://[2606:4700::1111]:5000", "udp://[2606:4700::1111]:5000"},
      {"[::ffff:198.51.99.7]:5000", "[::ffff:198.51.99.7]:5000", "[::ffff:198.51.99.7]:5000"},
      // A mapped address reaches the IPv4 address itself and follows its rules.
      {"[::ffff:127.0.0.1]:5000", "", "[::ffff:127.0.0.1]:5000"},
      {"[::ffff:10.0.0.5]:5000", "", "[::ffff:10.0.0.5]:5000"},
      {"[::ffff:192.168.1.9]:5000", "[::ffff:192.168.1.9]:5000", "[::ffff:192.168.1.9]:5000"},
      {"[::ffff:203.0.113.9]:5000", "", ""},
      {"[::ffff:0.0.0.0]:5000", "", ""},
      {"[2001:db8::1]:443", "", ""},
      {"2001:db8::1:5000", "", ""},
      {"[::]:5000", "", ""},
      {"udp://[fe80::1]:50000", "", ""},
      {"[ff02::1]:5000", "", ""},
      {"[fe80::1%1]:5000", "", ""},
      {"[::1]:5000", "", "[::1]:5000"},
      {"[fd00::7]:5000", "", "[fd00::7]:5000"},
  };
  for (const auto& c : cases) {
    for (bool loopback : {false, true}) {
      const std::string_view want = loopback ? c.loopback : c.plain;
      const Addrs got = sanitize_punch_hole_candidates({std::string(c.in)}, loopback, lan.source());
      EXPECT_EQ(got, want.empty() ? Addrs{} : Addrs{std::string(want)})
          << c.in << (loopback ? " (loopback cloud)" : "");
    }
  }
}

TEST(PunchCandidates, AtMostFourDistinctTextsInInputOrder) {
  const OneLanAddress lan;
  const Addrs six{"198.51.99.1:5000", "198.51.99.2:5000", "198.51.99.3:5000",
                  "198.51.99.4:5000", "198.51.99.5:5000", "198.51.99.6:5000"};
  EXPECT_EQ(sanitize_punch_hole_candidates(six, false, lan.source()), Addrs(six.begin(), six.begin() + 4));

  const Addrs repeats{"198.51.99.1:5000",   " 198.51.99.1:5000 ",   "udp://198.51.99.1:5000", "10.9.9.9:5000",
                      "[2001:db8::1]:5000", "[2001:db8:0::1]:5000", "198.51.99.2:5000",       "198.51.99.3:5000"};
  EXPECT_EQ(sanitize_punch_hole_candidates(repeats, false, lan.source()),
            (Addrs{"198.51.99.1:5000", "udp://198.51.99.1:5000", "[2001:db8::1]:5000", "198.51.99.2:5000"}))
      << "repeats and dropped texts do not count towards the four";
  EXPECT_EQ(sanitize_punch_hole_candidates({}, true, lan.source()), Addrs{});
}

// The real interface scan inside a namespace pair: each side keeps the
// private candidates of its own /24 only.
//
//   a: 10.77.0.1/24 ---veth--- b: 10.77.0.2/24, 192.168.77.2/24
TEST(PunchCandidates, PrivateCandidatesFollowThisMachinesOwnPrefixes) {
  WEVI_REQUIRE_NETNS();
  netns::Pair pair;
  ASSERT_TRUE(pair.ok) << "the namespace pair could not be set up";
  ASSERT_TRUE(pair.b.ip("addr add 192.168.77.2/24 dev " + pair.veth_b));
  const Addrs offered{"10.77.0.9:40000", "10.77.1.9:40000", "192.168.77.9:40000", "198.51.99.7:40000"};
  const Addrs in_a = netns::in_netns(pair.a.name(), [&] { return sanitize_punch_hole_candidates(offered, false); });
  const Addrs in_b = netns::in_netns(pair.b.name(), [&] { return sanitize_punch_hole_candidates(offered, false); });
  EXPECT_EQ(in_a, (Addrs{"10.77.0.9:40000", "198.51.99.7:40000"}));
  EXPECT_EQ(in_b, (Addrs{"10.77.0.9:40000", "192.168.77.9:40000", "198.51.99.7:40000"}));
  const Addrs loopback = netns::in_netns(pair.a.name(), [&] { return sanitize_punch_hole_candidates(offered, true); });
  EXPECT_EQ(loopback, Addrs(offered.begin(), offered.end())) << "a loopback cloud keeps every private candidate";
}

}  // namespace
}  // namespace wevi_zivara::cloud
