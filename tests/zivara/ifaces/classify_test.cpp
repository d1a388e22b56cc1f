#include "zivara/ifaces/classify.hpp"

#include <gtest/gtest.h>

#include <map>

namespace wevi_zivara::ifaces {
namespace {

Ipv4Bytes v4(std::string_view s) { return ws::parse_ipv4(s).value(); }
Ipv6Bytes v6(std::string_view s) { return ws::parse_ipv6(s).value(); }

// An interface table made up by the test.
struct FakeOs {
  std::optional<std::vector<IfAddrRecord>> list = std::vector<IfAddrRecord>{};
  std::map<std::string, std::uint32_t> indices;
  std::map<std::string, NamedIface, std::less<>> named;
  bool query_socket = true;
  std::vector<std::pair<IpBytes, IpBytes>> routes;  // target -> source
  mutable int route_calls = 0;

  FakeOs& add4(std::string name, std::string_view addr, std::optional<std::string_view> mask = "255.255.255.0",
               bool p2p = false) {
    IfAddrRecord r;
    r.name = std::move(name);
    r.up = true;
    r.point_to_point = p2p;
    r.family = IfAddrRecord::Family::ipv4;
    r.ipv4 = v4(addr);
    if (mask) r.netmask = v4(*mask);
    list->push_back(r);
    return *this;
  }
  FakeOs& add6(std::string name, std::string_view addr, std::uint32_t scope = 0, bool p2p = false) {
    IfAddrRecord r;
    r.name = std::move(name);
    r.up = true;
    r.point_to_point = p2p;
    r.family = IfAddrRecord::Family::ipv6;
    r.ipv6 = v6(addr);
    r.scope_id = scope;
    list->push_back(r);
    return *this;
  }
  FakeOs& add(IfAddrRecord r) {
    list->push_back(std::move(r));
    return *this;
  }

  InterfaceSource source() const {
    return InterfaceSource{
        [this] { return list; },
        [this](const std::string& n) -> std::optional<std::uint32_t> {
          auto it = indices.find(n);
          if (it == indices.end()) return std::nullopt;
          return it->second;
        },
        [this](std::span<const std::string_view> names) -> std::optional<std::vector<NamedIface>> {
          if (!query_socket) return std::nullopt;
          std::vector<NamedIface> out;
          for (auto n : names) {
            auto it = named.find(n);
            out.push_back(it == named.end() ? NamedIface{} : it->second);
          }
          return out;
        },
        [this](const IpBytes& target, std::uint16_t) -> std::optional<IpBytes> {
          ++route_calls;
          for (const auto& [t, s] : routes)
            if (t == target) return s;
          return std::nullopt;
        },
    };
  }
};

TEST(IfaceNames, VirtualNamePrefixes) {
  struct Case {
    const char* name;
    bool is_virtual;
  };
  const Case cases[] = {
      {"docker0", true},    {"Docker0", true},  {"tap", true}, {"br-1a2b", true}, {"llw0", true},  {"utun3", true},
      {"tailscale0", true}, {"veth12ab", true}, {"wg0", true}, {"br0", false},    {"eth0", false}, {"wlan0", false},
      {"enp3s0", false},    {"", false},        {"t", false},  {"zt", true},      {"ppp0", false}, {"bridge0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_virtual_unix_iface_name(c.name), c.is_virtual) << c.name;
}

TEST(IfaceScan, ListEntriesAndTunState) {
  FakeOs os;
  os.indices = {{"eth0", 2}, {"tun0", 9}};
  os.add4("eth0", "192.168.1.5").add4("tun0", "100.64.0.1", "255.255.255.255", true);
  IfAddrRecord down;
  down.name = "eth1";
  down.family = IfAddrRecord::Family::ipv4;
  down.ipv4 = v4("10.0.0.9");
  os.add(down);  // not up: ignored
  IfAddrRecord lo;
  lo.name = "lo";
  lo.up = lo.loopback = true;
  lo.family = IfAddrRecord::Family::ipv4;
  lo.ipv4 = v4("127.0.0.1");
  os.add(lo);
  os.add4("eth2", "10.1.1.1", std::nullopt);  // no netmask given
  const IfaceScan scan = collect_unix_ipv4_ifaces_and_tun_state(os.source());
  EXPECT_TRUE(scan.tun_active);
  ASSERT_EQ(scan.entries.size(), 3u);
  EXPECT_EQ(scan.entries[0], (UnixIpv4IfaceEntry{"eth0", 2, v4("192.168.1.5"), v4("255.255.255.0"), false}));
  EXPECT_EQ(scan.entries[1].if_index, std::optional<std::uint32_t>(9));
  EXPECT_EQ(scan.entries[2].netmask, v4("255.255.255.0"));

  struct TunCase {
    const char* what;
    FakeOs os;
    bool tun;
  };
  FakeOs bench, ppp, ppp6, tun6, plain;
  bench.add4("eth0", "198.18.0.1");
  ppp.add4("eth0", "192.168.1.5").add4("ppp0", "10.64.0.2", "255.255.255.255", true);
  ppp6.add4("eth0", "192.168.1.5").add6("ppp0", "2400:cb00::1", 0, true);
  tun6.add4("eth0", "192.168.1.5").add6("tun0", "2400:cb00::1", 0, true);
  plain.add4("eth0", "192.168.1.5").add4("tun0", "10.8.0.2");  // not point-to-point
  const TunCase tun_cases[] = {{"198.18 address", bench, true},
                               {"ppp over IPv4", ppp, true},
                               {"ppp over IPv6 does not count", ppp6, false},
                               {"tun over IPv6", tun6, true},
                               {"tun name without point-to-point", plain, false}};
  for (const TunCase& c : tun_cases)
    EXPECT_EQ(collect_unix_ipv4_ifaces_and_tun_state(c.os.source()).tun_active, c.tun) << c.what;
}

TEST(IfaceScan, FallbackQueriesWhenTheListHasNoPhysicalEntry) {
  FakeOs os;
  os.add4("wg0", "10.8.0.2", "255.255.255.0", true);  // only a VPN in the list
  NamedIface wlan{true, true, false, false, v4("192.168.0.20"), std::nullopt, 3};
  NamedIface tun{true, true, false, true, std::nullopt, std::nullopt, 7};          // up, no IPv4: sets TUN only
  NamedIface wg{true, true, false, true, v4("10.8.0.2"), v4("255.255.255.0"), 5};  // already listed
  NamedIface eth_down{true, false, false, false, v4("10.0.0.1"), std::nullopt, 4};
  os.named = {{"wlan0", wlan}, {"tun1", tun}, {"wg0", wg}, {"eth0", eth_down}};
  const IfaceScan scan = collect_unix_ipv4_ifaces_and_tun_state(os.source());
  EXPECT_TRUE(scan.tun_active);
  ASSERT_EQ(scan.entries.size(), 2u);
  EXPECT_EQ(scan.entries[0].name, "wg0");
  EXPECT_EQ(scan.entries[1], (UnixIpv4IfaceEntry{"wlan0", 3, v4("192.168.0.20"), v4("255.255.255.0"), false}));

  // An unreadable list: the queries alone decide.
  FakeOs unreadable;
  unreadable.list.reset();
  unreadable.named = {{"eth0", NamedIface{true, true, false, false, v4("192.168.9.9"), v4("255.255.0.0"), 2}}};
  const IfaceScan only = collect_unix_ipv4_ifaces_and_tun_state(unreadable.source());
  ASSERT_EQ(only.entries.size(), 1u);
  EXPECT_EQ(only.entries[0].netmask, v4("255.255.0.0"));
  EXPECT_FALSE(only.tun_active);

  // No query socket either: what the list gave.
  unreadable.query_socket = false;
  EXPECT_TRUE(collect_unix_ipv4_ifaces_and_tun_state(unreadable.source()).entries.empty());
}

TEST(LocalLanIps, RankingAndRouteProbes) {
  FakeOs os;
  os.add4("docker0", "172.17.0.1", "255.255.0.0")
      .add4("bridge0", "192.168.2.1")
      .add4("wg0", "100.90.1.2", "255.255.255.255", true)
      .add4("wg1", "10.8.0.2", "255.255.255.255", true)
      .add4("tun0", "100.64.0.1", "255.255.255.255", true)
      .add4("eth0", "192.168.1.5")
      .add4("eth1", "203.0.113.9")
      .add4("ETH0", "10.0.0.7")
      .add4("vmx", "198.51.100.1")
      .add4("eth9", "198.18.0.1")
      .add4("eth8", "169.254.3.3")
      .add6("eth0", "2400:cb00::1")
      .add6("eth0", "fe80::1", 2)
      .add6("eth0", "fc00::1")
      .add6("tailscale0", "fd7a:115c:a1e0::1", 0, true)
      .add6("tun5", "2400:cb00::5", 0, true)
      .add6("x0", "2400:cb00::7");
  os.routes = {{IpBytes(v4("192.168.255.254")), IpBytes(v4("192.168.1.5"))},
               {IpBytes(v4("1.1.1.1")), IpBytes(v4("192.0.2.44"))},
               {IpBytes(v4("8.8.8.8")), IpBytes(v4("127.0.0.1"))},
               {IpBytes(v6("2606:4700:4700::1111")), IpBytes(v6("2400:cb00::99"))}};
  const std::vector<std::string> expected = {
      "192.168.1.5:7",                           // rank 0: physical private
      "172.17.0.1:7",          "10.0.0.7:7",     // rank 1: other private (ETH0 is not physical: case counts)
      "100.90.1.2:7",          "203.0.113.9:7",  // rank 2: VPN shared space, physical public
      "[2400:cb00::1]:7",                        // rank 2: physical IPv6 after the IPv4 ones
      "192.168.2.1:7",                           // rank 3: bridge
      "[fd7a:115c:a1e0::1]:7", "[2400:cb00::7]:7",
      "198.51.100.1:7",  // rank 4: other public
      "192.0.2.44:7",    // route probes: new ones only, usable only
      "[2400:cb00::99]:7",
  };
  EXPECT_EQ(detect_local_lan_ips(7, os.source()), expected);
  EXPECT_EQ(os.route_calls, 6);
}

TEST(LocalLanIps, OnlyLoopbackAndOnePhysicalInterface) {
  FakeOs os;
  IfAddrRecord lo;
  lo.name = "lo";
  lo.up = lo.loopback = true;
  lo.family = IfAddrRecord::Family::ipv4;
  lo.ipv4 = v4("127.0.0.1");
  os.add(lo).add4("eth0", "192.168.1.5");
  os.routes = {{IpBytes(v4("192.168.255.254")), IpBytes(v4("192.168.1.5"))},
               {IpBytes(v4("10.255.255.254")), IpBytes(v4("192.168.1.5"))}};
  EXPECT_EQ(detect_local_lan_ips(0, os.source()), std::vector<std::string>{"192.168.1.5:0"});
}

TEST(BindChoices, PhysicalLan) {
  FakeOs os;
  os.indices = {{"eth0", 2}, {"wlan0", 3}, {"docker0", 4}, {"usb0", 6}};
  os.add4("docker0", "192.168.1.9")
      .add4("usb0", "192.168.1.8")
      .add4("eth0", "192.168.1.5")
      .add4("wlan0", "192.168.1.6");
  EXPECT_EQ(find_local_physical_lan_bind_v4(v4("192.168.1.77"), os.source()), (BindChoice{v4("192.168.1.5"), 2}));
  EXPECT_EQ(find_local_physical_lan_bind_v4(v4("100.64.0.5"), os.source()), std::nullopt);
  EXPECT_EQ(find_local_physical_lan_bind_v4(v4("203.0.113.9"), os.source()), std::nullopt);
  EXPECT_EQ(find_local_physical_lan_bind_v4(v4("192.168.2.1"), os.source()), std::nullopt);

  // Without a physical name the first matching entry serves; a 0.0.0.0
  // netmask counts as /24.
  FakeOs odd;
  odd.add4("usb0", "10.2.3.4", "0.0.0.0").add4("usb1", "10.2.3.5");
  EXPECT_EQ(find_local_physical_lan_bind_v4(v4("10.2.3.200"), odd.source()), (BindChoice{v4("10.2.3.4"), {}}));
  EXPECT_EQ(find_local_physical_lan_bind_v4(v4("10.2.4.1"), odd.source()), std::nullopt);
}

TEST(BindChoices, VirtualNic) {
  FakeOs os;
  os.indices = {{"tailscale0", 8}};
  os.add4("eth0", "192.168.1.5")
      .add4("tailscale0", "100.70.0.1", "255.255.255.255", true)
      .add4("docker0", "172.17.0.1", "0.0.0.0");
  EXPECT_EQ(find_local_virtual_nic_bind_v4(v4("100.101.102.103"), os.source()), (BindChoice{v4("100.70.0.1"), 8}));
  EXPECT_EQ(find_local_virtual_nic_bind_v4(v4("172.17.0.200"), os.source()), (BindChoice{v4("172.17.0.1"), {}}));
  EXPECT_EQ(find_local_virtual_nic_bind_v4(v4("192.168.1.7"), os.source()), std::nullopt) << "eth0 is physical";
  EXPECT_EQ(find_local_virtual_nic_bind_v4(v4("127.0.0.1"), os.source()), std::nullopt);
  EXPECT_EQ(find_local_virtual_nic_bind_v4(v4("8.8.8.8"), os.source()), std::nullopt);
}

TEST(BindChoices, EgressOnlyWhileATunIsActive) {
  FakeOs os;
  os.indices = {{"eth0", 2}};
  os.add4("usb0", "10.0.0.3").add4("eth0", "203.0.113.7").add4("wlan0", "100.64.1.1");
  EXPECT_EQ(find_primary_physical_egress_v4_if_tun_active(os.source()), std::nullopt);
  os.add4("utun4", "198.18.0.1", "255.254.0.0", true);
  EXPECT_EQ(find_primary_physical_egress_v4_if_tun_active(os.source()), (BindChoice{v4("203.0.113.7"), 2}));
}

TEST(Fingerprint, OrderPortsAndSchemesDoNotMatter) {
  constexpr std::uint64_t kBasis = 14695981039346656037ull;
  EXPECT_EQ(compute_local_nic_fingerprint({}), kBasis);
  EXPECT_EQ(compute_local_nic_fingerprint({"nonsense", "1.2.3", "[::1]"}), kBasis);
  EXPECT_EQ(compute_local_nic_fingerprint({"10.0.0.2:17588", "udp://10.0.0.2:1"}),
            compute_local_nic_fingerprint({"10.0.0.2"}));
  // FNV-1a of "10.0.0.2|".
  std::uint64_t h = kBasis;
  for (char c : std::string_view("10.0.0.2|")) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  EXPECT_EQ(compute_local_nic_fingerprint({"10.0.0.2"}), h);
  EXPECT_EQ(compute_local_nic_fingerprint({" [2001:DB8:0:0::1]:5 ", "192.168.1.5:0"}),
            compute_local_nic_fingerprint({"192.168.1.5", "2001:db8::1"}));
  EXPECT_NE(compute_local_nic_fingerprint({"10.0.0.2"}), compute_local_nic_fingerprint({"10.0.0.3"}));
}

// This machine's own tables: the rules hold on whatever it has.
TEST(RealInterfaces, ScanAndAddressesFollowTheRules) {
  const IfaceScan scan = collect_unix_ipv4_ifaces_and_tun_state();
  for (const auto& e : scan.entries) EXPECT_NE(e.ipv4[0], 127) << e.name;
  const std::vector<std::string> ips = detect_local_lan_ips(4242);
  std::set<std::string> distinct(ips.begin(), ips.end());
  EXPECT_EQ(distinct.size(), ips.size());
  for (const std::string& t : ips) {
    EXPECT_TRUE(t.ends_with(":4242")) << t;
    EXPECT_EQ(t.find("127."), std::string::npos) << t;
  }
  // Every listed IPv4 entry address that is usable comes first in its text
  // form somewhere in the list, unless it is a dropped point-to-point one.
  for (const auto& e : scan.entries) {
    if (e.is_point_to_point || !is_usable_interface_ipv4(e.ipv4)) continue;
    const std::string text = ws::format_ipv4(e.ipv4) + ":4242";
    EXPECT_NE(std::find(ips.begin(), ips.end(), text), ips.end()) << text;
  }
  EXPECT_EQ(compute_local_nic_fingerprint(detect_local_lan_ips(0)), compute_local_nic_fingerprint(ips));
  // The physical bind for a private peer, when there is one, is one of the scanned entries.
  for (const auto& e : scan.entries) {
    if (auto b = find_local_physical_lan_bind_v4(e.ipv4)) {
      const bool known = std::any_of(scan.entries.begin(), scan.entries.end(),
                                     [&](const UnixIpv4IfaceEntry& x) { return x.ipv4 == b->addr; });
      EXPECT_TRUE(known);
    }
  }
}

TEST(RealInterfaces, InstalledQueriesAnswerForTheTransport) {
  install_system_interface_queries();
  const auto q = ws::interface_queries();
  EXPECT_EQ(q.local_lan_ips(9), detect_local_lan_ips(9));
  EXPECT_EQ(q.physical_egress_if_tun_active(), find_primary_physical_egress_v4_if_tun_active());
  ws::install_interface_queries(ws::InterfaceQueries::none());
}

}  // namespace
}  // namespace wevi_zivara::ifaces
