// The pure rules of LAN discovery: probe matching, ports, windows, the
// responder's sender filter, the probe's result address, the scan entry JSON.
#include <gtest/gtest.h>

#include <string>

#include "proto/json/record.hpp"
#include "zivara/discovery/lan_wire.hpp"
#include "zivara/discovery/peer.hpp"
#include "zivara/discovery/probe.hpp"
#include "zivara/discovery/responder.hpp"
#include "zivara/discovery/scan.hpp"

namespace wd = wevi_zivara::discovery;
using asio::ip::make_address;
using asio::ip::udp;

namespace {

// The span points into the string's own storage, so it is valid only while that string lives. A
// temporary built in the argument list lasts until the end of the full expression, long enough for
// the calls below.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Matching is a prefix test. The 23 bytes must all be present and equal, and whatever follows is
// ignored: 23 + 17 = 40 bytes still match, while 22 bytes, a different last digit or an empty
// datagram do not.
TEST(LanWire, ProbeIsTheFirst23Bytes) {
  const std::string probe = "WEVI_ZIVARA_DISCOVER_V1";
  EXPECT_TRUE(wd::is_lan_probe(bytes(probe)));
  EXPECT_TRUE(wd::is_lan_probe(bytes(probe + std::string(17, 'x'))));
  EXPECT_FALSE(wd::is_lan_probe(bytes(probe.substr(0, 22))));
  EXPECT_FALSE(wd::is_lan_probe(bytes("WEVI_ZIVARA_DISCOVER_V2")));
  EXPECT_FALSE(wd::is_lan_probe(bytes("")));
}

TEST(LanWire, PortPairStaysAtTheTop) {
  EXPECT_EQ(wd::lan_probe_ports(17588), (std::array<std::uint16_t, 2>{17588, 17589}));
  // The second port is normally the first plus one. At 65535 that sum would wrap to 0 in 16 bits,
  // so the first port is repeated instead.
  EXPECT_EQ(wd::lan_probe_ports(65535), (std::array<std::uint16_t, 2>{65535, 65535}));
}

TEST(LanWire, DirectedBroadcastsOfIpv4TextsOnly) {
  // Each IPv4 text with a port gives its address with the last octet set to 255, in input order.
  // The port's value does not matter, as the entry with port 0 shows. IPv6, junk and an IPv4
  // address without a port are skipped and do not fail the rest of the list.
  auto b = wd::directed_broadcasts({"192.168.1.5:17588", "[fd00::5]:17588", "10.8.0.2:0", "junk", "1.2.3.4"});
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].to_string(), "192.168.1.255");
  EXPECT_EQ(b[1].to_string(), "10.8.0.255");
}

// The scan window is held within 80 to 3000 and the probe window within 20 to 600, so one request
// can give two lengths: 50 becomes 80 for a scan but stays 50 for a probe, and 5000 becomes 3000
// and 600.
TEST(LanWire, WindowsAreClamped) {
  struct Case {
    std::uint64_t in;
    long scan, probe;
  } cases[] = {{0, 80, 20}, {5, 80, 20}, {50, 80, 50}, {600, 600, 600}, {5000, 3000, 600}, {10000, 3000, 600}};
  for (const auto& c : cases) {
    EXPECT_EQ(wd::scan_window(c.in).count(), c.scan) << c.in;
    EXPECT_EQ(wd::probe_window(c.in).count(), c.probe) << c.in;
  }
}

TEST(LanWire, ResponderAnswersOnlyLocalNetworks) {
  struct Case {
    const char* ip;
    bool allowed;
  } cases[] = {{"127.0.0.1", true},    {"10.1.2.3", true},        {"172.16.0.9", true},
               {"172.31.255.1", true}, {"192.168.1.20", true},    {"169.254.3.4", true},
               {"::1", true},          {"fd00::5", true},         {"fc12::1", true},
               {"fe80::1", true},      {"::ffff:10.0.0.1", true}, {"8.8.8.8", false},
               {"172.32.0.1", false},  {"100.64.0.1", false},     {"203.0.113.9", false},
               {"2001:db8::1", false}, {"2400:cb00::1", false},   {"::ffff:8.8.8.8", false},
               {"0.0.0.0", false}};
  for (const auto& c : cases) EXPECT_EQ(wd::lan_sender_allowed(make_address(c.ip)), c.allowed) << c.ip;
}

// A loopback source, anywhere in 127.x.x.x or ::1, is replaced by the candidate when there is one
// and kept when there is none. Any other source wins over the candidate. The port in the result is
// the 43821 passed in, not the source port 17588, and an IPv6 address gets brackets.
TEST(LanWire, ProbeResultAddressPrefersTheCandidateOverLoopback) {
  const auto peer = std::optional(make_address("192.168.1.20").to_v4());
  struct Case {
    const char* source;
    std::optional<asio::ip::address_v4> peer;
    const char* want;
  } cases[] = {
      {"127.0.0.1", peer, "192.168.1.20:43821"}, {"127.5.0.1", peer, "192.168.1.20:43821"},
      {"::1", peer, "192.168.1.20:43821"},       {"127.0.0.1", std::nullopt, "127.0.0.1:43821"},
      {"10.0.0.7", peer, "10.0.0.7:43821"},      {"2001:db8::7", peer, "[2001:db8::7]:43821"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wd::lan_probe_result_addr(udp::endpoint(make_address(c.source), 17588), 43821, c.peer), c.want)
        << c.source;
  }
}

TEST(LanWire, DiscoveredPeerJsonNestsTheBeacon) {
  // The last beacon field is empty, and the expected text has no key for it: an absent optional is
  // left out, not written as null. Reading must turn the missing key back into an empty optional
  // for the comparison at the end to hold.
  wd::DiscoveredPeer p{"192.168.1.20:17588", {1, "h1", "Desk", "linux", 43821, true, 2, 1, std::nullopt}};
  EXPECT_EQ(wevi_proto::json::write_text(p),
            R"({"addr":"192.168.1.20:17588","beacon":{"protocol_version":1,"host_id":"h1","host_name":"Desk",)"
            R"("platform":"linux","wrp_port":43821,"requires_pin":true,"target_count":2,"running_count":1}})");
  auto back = wevi_proto::json::read_text<wd::DiscoveredPeer>(wevi_proto::json::write_text(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(LanWire, BeaconTextRoundTripsAndJunkIsRefused) {
  wevi_proto::LanDiscoveryBeacon b{1, "h", "n", "linux", 1, false, 0, 0, std::string("hint")};
  auto text = wd::serialize_beacon(b);
  ASSERT_TRUE(text);
  // The parsed optional is compared directly with the beacon, so this fails both when parsing is
  // refused and when a field differs.
  EXPECT_EQ(wd::parse_beacon(bytes(*text)), b);
  EXPECT_FALSE(wd::parse_beacon(bytes("WEVI_ZIVARA_DISCOVER_V1")));
  EXPECT_FALSE(wd::parse_beacon(bytes(R"({"protocol_version":1})")));
}

// The texts of a received beacon lose what would reorder or hide the text shown after
// them; the id, which names the host, stays as sent.
TEST(LanWire, ReceivedNamesLoseHiddenControls) {
  // The first row shows the harm: after U+202E a display runs right to left, so the name would
  // look like "reportexe.txt". Tab, DEL and U+0085 are dropped too, while ordinary spaces and
  // non-ASCII letters stay.
  const struct {
    std::string sent, kept;
  } cases[] = {
      {"report\u202Etxt.exe", "reporttxt.exe"}, {"\u2066a\u2069 \u2067b\u2069 \u2068c\u2069", "a b c"},
      {"x\u200Ey\u200Fz\u061C", "xyz"},         {"\u202Aone\u202B\u202C\u202D", "one"},
      {"tab\there\x7F\u0085", "tabhere"},       {"Büro 桌", "Büro 桌"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    // The controls go into all three texts, so one parse shows which fields are filtered and which
    // are not.
    const wevi_proto::LanDiscoveryBeacon b{1, "id\u202E", c.sent, "lin\u202Eux", 1, true, 0, 0, std::nullopt};
    const auto text = wd::serialize_beacon(b);
    ASSERT_TRUE(text);
    const auto got = wd::parse_beacon(bytes(*text));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->host_name, c.kept);
    EXPECT_EQ(got->platform, "linux");
    EXPECT_EQ(got->host_id, "id\u202E");
  }
}
