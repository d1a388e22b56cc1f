#pragma once
// Two private networks, each behind its own Linux NAT router, joined by a
// "wan" namespace that holds the services both sides reach (a cloud, a STUN
// server), for tests of direct connections across NATs:
//
//   ctl    10.1.0.2 ── natc [lan0 10.1.0.1 | wan0 198.18.1.10]  ── wc 198.18.1.254  ┐
//                                                                                 ├ wan
//   host   10.2.0.2 ┬─ nath [lan0 10.2.0.1 | wan0 203.0.113.20] ── wh 203.0.113.254 ┘
//   lanctl 10.2.0.3 ┘   (lan0: a bridge)
//
// "wan" routes between both sides and has no route to 10/8; its services
// listen on 198.18.1.254. Our host with the services up: nat_host_stage.hpp.
//
//   TwoNatTopology net;                            built (net.ok(), else net.why())
//   TwoNatTopology net({.host_nat = {.random_ports = true}});   a NAT whose mapping depends on the peer
//   net.ctl.name(), net.host.name(), ...           the namespaces (netns::Namespace)
//   WanStun stun(net);  stun.ready()               coturn as a STUN server on kWanServices:3478
//   netns::in_netns(net.wan.name(), [&] { return std::make_unique<CloudFixture>(
//       std::vector<std::string>{}, kWanServices); })   a child started there lives there
//   net.forget_flows_between_sides()               no pinhole an earlier connect left stays open
//   WEVI_REQUIRE_NAT_TOPOLOGY();                   skips where namespaces or nft are missing
//
// The two public sides use two reserved ranges that nothing on this machine
// routes to, each one that our programs accept where it matters: the
// controller's router is in 198.18.0.0/15 (our host drops documentation
// addresses from the punch candidates a controller sends), the host's in
// TEST-NET-3 (the host's UDP WAN discovery keeps only mappings that look
// public, which 198.18.0.0/15 does not).
//
// Each NAT router masquerades on its WAN leg (plain masquerade keeps the
// source port and one mapping per socket: a port-restricted cone), forwards
// LAN to WAN and established traffic only, and by default drops new
// unsolicited TCP and UDP sent to its own WAN address, as home routers do:
// without that rule a peer's early punches are tracked as traffic to the
// router itself and take the tuple the LAN side's own punch needs, so
// punching works only some of the time. `random_ports` makes the mapping
// depend on the destination (punching must fail); `tcp_to_services_only`
// drops forwarded TCP except to the wan's services, so only UDP crosses.
//
// Names end in this process's PID (netns::Namespace); everything is removed
// when the topology goes, the processes inside first, also after a failed
// assertion.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/temp_files.hpp"

namespace wevi_test::nat {

inline constexpr const char* kWanServices = "198.18.1.254";  // cloud and STUN, in "wan"
inline constexpr const char* kWanHostSide = "203.0.113.254";
inline constexpr const char* kCtlNatWan = "198.18.1.10";    // natc's public address
inline constexpr const char* kHostNatWan = "203.0.113.20";  // nath's public address
inline constexpr const char* kCtlLan = "10.1.0.2";
inline constexpr const char* kHostLan = "10.2.0.2";
inline constexpr const char* kLanCtlLan = "10.2.0.3";  // the second controller, on the host's LAN
inline constexpr std::uint16_t kStunPort = 3478;

struct NatRules {
  // "masquerade random": a new source port for every destination.
  bool random_ports = false;
  // Drop new TCP/UDP that arrives on the WAN leg for the router itself.
  bool drop_unsolicited_input = true;
  // Drop forwarded TCP unless it goes to the wan's services.
  bool tcp_to_services_only = false;
};

struct TopologyOptions {
  NatRules ctl_nat{};
  NatRules host_nat{};
};

// The ruleset of one router, as `nft -f` reads it.
inline std::string nat_ruleset(const NatRules& r) {
  std::string s = "flush ruleset\n";
  s += "table ip nat {\n  chain postrouting {\n    type nat hook postrouting priority srcnat; policy accept;\n";
  s += std::string("    oifname \"wan0\" masquerade") + (r.random_ports ? " random" : "") + "\n  }\n}\n";
  s += "table inet filter {\n  chain forward {\n    type filter hook forward priority filter; policy drop;\n";
  if (r.tcp_to_services_only)  // the services' answers come back to the LAN address
    s += std::string("    meta l4proto tcp ip daddr != ") + kWanServices + " ip saddr != " + kWanServices +
         " counter drop\n";
  s += "    ct state established,related accept\n";
  s += "    iifname \"lan0\" oifname \"wan0\" accept\n";
  s += "    iifname \"lan0\" oifname \"lan0\" accept\n  }\n";  // within the LAN, should bridged frames get here
  if (r.drop_unsolicited_input) {
    s += "  chain input {\n    type filter hook input priority filter; policy accept;\n";
    s += "    iifname \"wan0\" ct state new meta l4proto { tcp, udp } counter drop\n  }\n";
  }
  s += "}\n";
  return s;
}

// Empty when a topology can be built here; otherwise the reason to skip.
inline std::string topology_unavailable_reason() { return netns::unavailable_reason({"nft"}); }

class TwoNatTopology {
 public:
  explicit TwoNatTopology(TopologyOptions options = {}) { ok_ = build(options); }

  bool ok() const { return ok_; }
  // What failed while building.
  const std::string& why() const { return why_; }

  // Loads `rules` into a router (natc or nath). Flows the router tracks
  // already keep their translation: use fresh ports afterwards.
  bool set_rules(const netns::Namespace& router, const NatRules& rules) {
    const auto file = dir_.path() / ("nft-" + router.name());
    write_file(file, nat_ruleset(rules));
    return router.exec("nft -f " + file.string());
  }

  // Forgets the UDP flows the routers track between the two public sides: the
  // pinholes that earlier connects left open. A new socket that the kernel
  // happens to give the port of one of them passes its router without a
  // punch. A host may still send to a controller that has just gone, which
  // opens its pinhole again (a stream that never heard the close retransmits
  // for up to 10 s): true once neither router holds such a flow (conntrack
  // answers failure when there was none to delete).
  bool forget_flows_between_sides(std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto forget = [](const netns::Namespace& router, const char* peer) {
      const std::string match = std::string(" -p udp --orig-dst ") + peer;
      (void)router.exec("conntrack -D" + match + " >/dev/null 2>&1");
      return netns::capture("ip netns exec " + router.name() + " conntrack -L" + match + " 2>/dev/null").empty();
    };
    return wait_until([&] { return forget(nath, kCtlNatWan) && forget(natc, kHostNatWan); }, limit);
  }

  // The packet count of the router's unsolicited-input drop rule (0 without it).
  static long input_drops(const netns::Namespace& router) {
    const auto out = netns::capture("ip netns exec " + router.name() + " nft list chain inet filter input 2>/dev/null");
    const auto at = out.find("packets ");
    return at == std::string::npos ? 0 : std::atol(out.c_str() + at + 8);
  }

  // Declared so that the leaves go first.
  netns::Namespace wan{"wan"}, natc{"nc"}, nath{"nh"}, ctl{"ctl"}, host{"hst"}, lanctl{"lc"};

 private:
  bool step(bool done, std::string what) {
    if (!done && why_.empty()) why_ = std::move(what);
    return done;
  }

  bool veth(const netns::Namespace& a, const std::string& a_dev, const netns::Namespace& b, const std::string& b_dev) {
    return step(netns::run_quiet("ip link add " + a_dev + " netns " + a.name() + " type veth peer name " + b_dev +
                                 " netns " + b.name()),
                "veth " + a_dev + "/" + b_dev);
  }

  bool addr(const netns::Namespace& ns, const std::string& cidr, const std::string& dev) {
    return step(ns.ip("addr add " + cidr + " dev " + dev) && ns.ip("link set " + dev + " up"),
                "address " + cidr + " in " + ns.name());
  }

  bool build(const TopologyOptions& o) {
    for (auto* ns : {&wan, &natc, &nath, &ctl, &host, &lanctl})
      if (!step(ns->ok() && ns->lo_up(), "namespace " + ns->name())) return false;
    // The host's LAN is a bridge in its router with one port per device.
    return veth(wan, "wc", natc, "wan0") && veth(wan, "wh", nath, "wan0") && veth(natc, "lan0", ctl, "lan0") &&
           step(nath.ip("link add lan0 type bridge"), "bridge in " + nath.name()) && veth(nath, "lh", host, "lan0") &&
           veth(nath, "lc", lanctl, "lan0") &&
           step(nath.ip("link set lh master lan0") && nath.ip("link set lc master lan0") && nath.ip("link set lh up") &&
                    nath.ip("link set lc up"),
                "bridge ports") &&
           addr(wan, std::string(kWanServices) + "/24", "wc") && addr(wan, std::string(kWanHostSide) + "/24", "wh") &&
           addr(natc, std::string(kCtlNatWan) + "/24", "wan0") && addr(natc, "10.1.0.1/24", "lan0") &&
           addr(nath, std::string(kHostNatWan) + "/24", "wan0") && addr(nath, "10.2.0.1/24", "lan0") &&
           addr(ctl, std::string(kCtlLan) + "/24", "lan0") && addr(host, std::string(kHostLan) + "/24", "lan0") &&
           addr(lanctl, std::string(kLanCtlLan) + "/24", "lan0") &&
           step(natc.ip(std::string("route add default via ") + kWanServices) &&
                    nath.ip(std::string("route add default via ") + kWanHostSide) &&
                    ctl.ip("route add default via 10.1.0.1") && host.ip("route add default via 10.2.0.1") &&
                    lanctl.ip("route add default via 10.2.0.1"),
                "routes") &&
           // Per namespace: the machine's own setting is untouched.
           step(wan.exec("sysctl -qw net.ipv4.ip_forward=1") && natc.exec("sysctl -qw net.ipv4.ip_forward=1") &&
                    nath.exec("sysctl -qw net.ipv4.ip_forward=1"),
                "ip_forward") &&
           step(set_rules(natc, o.ctl_nat), "nft rules in " + natc.name()) &&
           step(set_rules(nath, o.host_nat), "nft rules in " + nath.name());
  }

  TempDir dir_;
  bool ok_ = false;
  std::string why_;
};

// coturn as a STUN-only server on kWanServices:kStunPort inside "wan", its
// database and pid file in a temp dir of its own.
class WanStun {
 public:
  explicit WanStun(const TwoNatTopology& net)
      : peer_({"turnserver", "-n", "--stun-only", "--no-auth", "-L", kWanServices, "-p", std::to_string(kStunPort),
               "--no-tls", "--no-dtls", "--no-cli", "--log-file", "stdout", "--simple-log", "--userdb",
               (dir_.path() / "turndb").string(), "--pidfile", (dir_.path() / "turn.pid").string()},
              net.wan.name()),
        wan_(net.wan.name()) {}

  // Waits (by deadline) until it listens; false when it did not start or exited.
  bool ready() {
    const auto listening = [&] {
      return netns::in_netns(wan_, [] { return bound_here(Proto::Udp, kWanServices, kStunPort); });
    };
    if (!peer_.started()) return false;
    wait_until([&] { return !peer_.running() || listening(); });
    return peer_.running() && listening();
  }
  std::string server() const { return std::string(kWanServices) + ":" + std::to_string(kStunPort); }
  std::string describe() const { return peer_.describe(); }

 private:
  TempDir dir_;
  Peer peer_;
  std::string wan_;
};

}  // namespace wevi_test::nat

// Skips the test with the reason when the two-NAT topology cannot be built here.
#define WEVI_REQUIRE_NAT_TOPOLOGY()                                                          \
  do {                                                                                       \
    static const std::string wevi_nat_why = ::wevi_test::nat::topology_unavailable_reason(); \
    if (!wevi_nat_why.empty()) GTEST_SKIP() << wevi_nat_why;                                 \
  } while (0)
