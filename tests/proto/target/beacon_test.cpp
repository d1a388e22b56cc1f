// The LAN discovery beacon: its JSON form, how a host fills it, and how a
// controller's scan, probe and user filter judge received beacons.
#include "proto/target/beacon.hpp"

#include "proto/cloud_util/digest.hpp"
#include "support/record_cases.hpp"

namespace wevi_proto::test {
namespace {

LanBeaconHostState host_state() {
  LanBeaconHostState h;
  h.host_id = "host-1";
  h.custom_host_name = "";
  h.detected_host_name = "studio";
  h.platform = "linux";
  h.bound_wrp_port = 17580;
  h.static_pin = "";
  h.target_count = 2;
  return h;
}

TEST(LanDiscoveryBeacon, HostWithoutAccountWritesEightKeys) {
  const LanDiscoveryBeacon b = build_lan_discovery_beacon(host_state());
  EXPECT_EQ(json::write_text(b), R"({"protocol_version":1,"host_id":"host-1","host_name":"studio","platform":"linux",)"
                                 R"("wrp_port":17580,"requires_pin":false,"target_count":2,"running_count":2})");
  expect_round_trips(b);
  EXPECT_EQ(read_both<LanDiscoveryBeacon>(R"({"protocol_version":1,"host_id":"host-1","host_name":"studio",)"
                                          R"("platform":"linux","wrp_port":17580,"requires_pin":false,)"
                                          R"("target_count":2,"running_count":2,"account_id_hint":null})"),
            b);
}

TEST(LanDiscoveryBeacon, HostBuildRules) {
  struct Row {
    std::string_view name;
    void (*change)(LanBeaconHostState&);
    void (*check)(const LanDiscoveryBeacon&);
  };
  const Row rows[] = {
      {"custom name wins", [](LanBeaconHostState& h) { h.custom_host_name = " 书房 "; },
       [](const LanDiscoveryBeacon& b) { EXPECT_EQ(b.host_name, " 书房 "); }},
      {"blank custom name", [](LanBeaconHostState& h) { h.custom_host_name = " \t\u3000"; },
       [](const LanDiscoveryBeacon& b) { EXPECT_EQ(b.host_name, "studio"); }},
      {"PIN set", [](LanBeaconHostState& h) { h.static_pin = "s3cret-pin"; },
       [](const LanDiscoveryBeacon& b) { EXPECT_TRUE(b.requires_pin); }},
      {"blank PIN", [](LanBeaconHostState& h) { h.static_pin = " \u00a0 "; },
       [](const LanDiscoveryBeacon& b) { EXPECT_FALSE(b.requires_pin); }},
      {"dynamic token", [](LanBeaconHostState& h) { h.dynamic_token_enabled = true; },
       [](const LanDiscoveryBeacon& b) { EXPECT_TRUE(b.requires_pin); }},
      {"stopped", [](LanBeaconHostState& h) { h.stopped = true; },
       [](const LanDiscoveryBeacon& b) {
         EXPECT_EQ(b.target_count, 2u);
         EXPECT_EQ(b.running_count, 0u);
       }},
      {"bound port", [](LanBeaconHostState& h) { h.bound_wrp_port = 17581; },
       [](const LanDiscoveryBeacon& b) { EXPECT_EQ(b.wrp_port, 17581); }},
      {"account", [](LanBeaconHostState& h) { h.account_user_id = " user-7"; },
       [](const LanDiscoveryBeacon& b) {
         EXPECT_EQ(b.account_id_hint, cloud::account_hint_for_user(" user-7"));
         EXPECT_TRUE(json::write_text(b).ends_with(R"(,"account_id_hint":")" + *b.account_id_hint + "\"}"));
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LanBeaconHostState h = host_state();
    r.change(h);
    const LanDiscoveryBeacon b = build_lan_discovery_beacon(h);
    r.check(b);
    EXPECT_EQ(b.protocol_version, 1u);
  }
}

const Obj kBeacon = {{"protocol_version", "1"},  {"host_id", R"("h")"}, {"host_name", R"("n")"},
                     {"platform", R"("linux")"}, {"wrp_port", "17580"}, {"requires_pin", "true"},
                     {"target_count", "1"},      {"running_count", "1"}};

TEST(LanDiscoveryBeacon, ReaderTable) {
  expect_outcomes<LanDiscoveryBeacon>({
      {kBeacon.text(), "ok"},
      {kBeacon.set("extra", "{}").text(), "ok"},
      {kBeacon.drop("running_count").text(), "missing field `running_count`"},
      {kBeacon.drop("protocol_version").drop("wrp_port").text(), "missing field `protocol_version`"},
      {kBeacon.set("wrp_port", "65536").text(), "invalid value: integer `65536`, expected u16"},
      {kBeacon.set("target_count", "-1").text(), "invalid value: integer `-1`, expected u64"},
      {kBeacon.set("target_count", "18446744073709551615").text(), "ok"},
      {kBeacon.add("host_id", R"("h2")").text(), "duplicate field `host_id`"},
      {kBeacon.set("account_id_hint", "5").text(), "invalid type: integer `5`, expected a string"},
      {kBeacon.array(8).substr(0, kBeacon.array(8).size() - 1) + ",null]", "ok"},
      {kBeacon.array(8), "invalid length 8, expected struct LanDiscoveryBeacon with 9 elements"},
      {"WEVI_ZIVARA_DISCOVER_V1", "expected value"},
  });
}

LanDiscoveryBeacon beacon(std::string id, std::string name, bool pin = true,
                          std::optional<std::string> hint = std::nullopt) {
  LanDiscoveryBeacon b;
  b.protocol_version = 1;
  b.host_id = std::move(id);
  b.host_name = std::move(name);
  b.platform = "linux";
  b.wrp_port = 17580;
  b.requires_pin = pin;
  b.account_id_hint = std::move(hint);
  return b;
}

TEST(LanScan, OneEntryPerHostLoopbackGivesWaySortedByName) {
  const std::vector<LanScanReply> replies = {
      {"127.0.0.1:17588", beacon("a", "zeta")},      {"192.168.1.9:17588", beacon("b", "Alpha")},
      {"192.168.1.5:17588", beacon("a", "zeta")},     // replaces the loopback entry
      {"192.168.1.6:17588", beacon("a", "zeta-2")},   // the LAN entry stays
      {"10.0.0.3:17588", beacon("b", "Alpha-late")},  // first reply wins
      {"10.0.0.4:17588", beacon("c", "beta")},
  };
  const auto entries = collect_lan_scan_replies(replies);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].addr, "192.168.1.9:17588");
  EXPECT_EQ(entries[0].beacon.host_name, "Alpha");  // upper case sorts first in byte order
  EXPECT_EQ(entries[1].addr, "10.0.0.4:17588");
  EXPECT_EQ(entries[2].addr, "192.168.1.5:17588");
  EXPECT_EQ(entries[2].beacon.host_name, "zeta");
}

TEST(LanProbe, AcceptsTheWantedHostWithAPort) {
  LanDiscoveryBeacon b = beacon(" host-1 ", "n");
  EXPECT_EQ(lan_probe_session_port(b, "host-1"), 17580);
  EXPECT_EQ(lan_probe_session_port(b, "\thost-1\n"), 17580);
  EXPECT_EQ(lan_probe_session_port(b, "host-2"), std::nullopt);
  EXPECT_EQ(lan_probe_session_port(b, "HOST-1"), std::nullopt);
  b.wrp_port = 0;
  EXPECT_EQ(lan_probe_session_port(b, "host-1"), std::nullopt);
}

TEST(LanBeaconVisible, AccountHintsAndPin) {
  const std::string mine = cloud::account_hint_for_user("me");
  const std::string other = cloud::account_hint_for_user("someone else");
  struct Row {
    LanDiscoveryBeacon b;
    std::optional<std::string> own_hint;
    bool visible;
  };
  const Row rows[] = {
      {beacon("self", "n", true, mine), mine, false},        // this program's own host
      {beacon("h", "n", false, mine), mine, true},           // same account, no PIN
      {beacon("h", "n", true, other), mine, false},          // other account, even with a PIN
      {beacon("h", "n", false, std::nullopt), mine, false},  // no hint on the host: PIN decides
      {beacon("h", "n", true, std::nullopt), mine, true},
      {beacon("h", "n", false, mine), std::nullopt, false},  // no hint of our own: PIN decides
      {beacon("h", "n", true, other), std::nullopt, true},
  };
  for (const Row& r : rows) EXPECT_EQ(lan_beacon_visible(r.b, "self", r.own_hint), r.visible) << json::write_text(r.b);
}

}  // namespace
}  // namespace wevi_proto::test
