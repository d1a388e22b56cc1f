#pragma once
// Debian's miniupnpd as a home router, in namespaces the test makes:
//
//   wan ns: 203.0.113.1 + .3 (coturn, STUN)  <-veth->  router ns: wan0 203.0.113.2 | lan0 10.88.0.1  <-veth->  lan
//   ns: 10.88.0.2 (default route via the router)
//
//   if (auto why = MiniupnpdRouter::unavailable(); !why.empty()) GTEST_SKIP() << why;
//   MiniupnpdRouter router;                     router.failure says why it could not be brought up
//   router.lan, router.rtr, router.wan           the namespaces' names
//   router.leases()                              the mappings the router holds
//
// miniupnpd refuses to map while its WAN address is reserved (documentation
// ranges included) unless a STUN check against a full-cone answer says it is
// reachable, hence coturn with two addresses on the WAN side. It speaks
// NAT-PMP, PCP and UPnP IGD at once and lets 10.88.0.0/24 map ports from
// 1024 up; the router forwards nothing from the WAN side it has not mapped.
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/temp_files.hpp"

namespace wevi_test {

class MiniupnpdRouter {
 public:
  wevi_test::TempDir scratch;  // removed after the servers using it have stopped
  netns::Namespace wan_ns{"pmw"}, rtr_ns{"pmr"}, lan_ns{"pml"};
  const std::string &wan = wan_ns.name(), &rtr = rtr_ns.name(), &lan = lan_ns.name();
  std::optional<Peer> coturn, miniupnpd;  // stopped before the namespaces go
  std::string failure;                    // why the router could not be brought up

  MiniupnpdRouter() {
    if (!wan_ns.ok() || !rtr_ns.ok() || !lan_ns.ok() || !wan_ns.lo_up() || !rtr_ns.lo_up() || !lan_ns.lo_up()) {
      failure = "ip netns add failed";
      return;
    }
    std::vector<std::string> steps = {
        "ip link add wan0 netns " + rtr + " type veth peer name wanp netns " + wan,
        "ip link add lan0 netns " + rtr + " type veth peer name lanp netns " + lan,
        "ip -n " + wan + " addr add 203.0.113.1/24 dev wanp",
        "ip -n " + wan + " addr add 203.0.113.3/24 dev wanp",
        "ip -n " + wan + " link set wanp up",
        "ip -n " + rtr + " addr add 203.0.113.2/24 dev wan0",
        "ip -n " + rtr + " addr add 10.88.0.1/24 dev lan0",
        "ip -n " + rtr + " link set wan0 up",
        "ip -n " + rtr + " link set lan0 up",
        "ip -n " + lan + " addr add 10.88.0.2/24 dev lanp",
        "ip -n " + lan + " link set lanp up",
        "ip -n " + lan + " route add default via 10.88.0.1",
        "ip netns exec " + rtr + " sysctl -qw net.ipv4.ip_forward=1",
    };
    for (const auto& s : steps)
      if (!netns::run_quiet(s)) {
        failure = "topology step failed: " + s;
        return;
      }
    std::ofstream(file("router.nft")) << R"(table inet filter {
  chain input { type filter hook input priority 0; policy accept; }
  chain forward { type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" oifname "wan0" accept
    jump miniupnpd; }
  chain miniupnpd { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" masquerade; }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
)";
    if (!netns::run_quiet("ip netns exec " + rtr + " nft -f " + file("router.nft"))) {
      failure = "nft could not load the router's ruleset";
      return;
    }
    coturn.emplace(std::vector<std::string>{"turnserver",
                                            "-n",
                                            "--stun-only",
                                            "--no-auth",
                                            "-L",
                                            "203.0.113.1",
                                            "-L",
                                            "203.0.113.3",
                                            "-p",
                                            "3478",
                                            "--alt-listening-port",
                                            "3479",
                                            "--no-tls",
                                            "--no-dtls",
                                            "--no-cli",
                                            "--log-file",
                                            "stdout",
                                            "--simple-log",
                                            "--userdb",
                                            file("turndb"),
                                            "--pidfile",
                                            file("turn.pid")},
                   wan);
    if (!coturn->wait_listening(wevi_test::Proto::Udp, "203.0.113.3", 3479)) {
      failure = "coturn did not start: " + coturn->describe();
      return;
    }
    std::ofstream(file("miniupnpd.conf")) << "ext_ifname=wan0\nlistening_ip=lan0\nhttp_port=5000\n"
                                             "enable_natpmp=yes\nenable_upnp=yes\n"
                                             "ext_perform_stun=yes\next_stun_host=203.0.113.1\next_stun_port=3478\n"
                                             "ipv6_disable=yes\nsecure_mode=yes\nsystem_uptime=yes\n"
                                             "lease_file=" +
                                                 file("upnp.leases") +
                                                 "\n"
                                                 "uuid=3e5a4b70-1d2c-4c8e-9f6a-0a1b2c3d4e5f\n"
                                                 "allow 1024-65535 10.88.0.0/24 1024-65535\n"
                                                 "deny 0-65535 0.0.0.0/0 0-65535\n";
    miniupnpd.emplace(
        std::vector<std::string>{"miniupnpd", "-f", file("miniupnpd.conf"), "-d", "-P", file("miniupnpd.pid")}, rtr);
    if (!miniupnpd->wait_output("Listening for NAT-PMP/PCP") ||
        miniupnpd->log().find("Port forwarding is now enabled") == std::string::npos) {
      failure = "miniupnpd did not enable port forwarding: " + miniupnpd->describe();
    }
  }
  std::string file(const char* name) const { return (scratch.path() / name).string(); }

  // What is missing here for the router ("" when all is there).
  static std::string unavailable() { return netns::unavailable_reason({"miniupnpd", "turnserver", "nft"}); }

  // The mappings miniupnpd holds, from its lease file: one
  // "PROTO:external port:internal address:internal port:expiry:description"
  // line each, whichever method asked for it.
  std::vector<std::string> leases() const {
    std::vector<std::string> out;
    std::ifstream in(file("upnp.leases"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  }
};

}  // namespace wevi_test
