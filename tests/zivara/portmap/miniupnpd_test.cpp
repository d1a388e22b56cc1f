// Debian's miniupnpd as the router (support/miniupnpd_router.hpp). It speaks
// NAT-PMP, PCP and UPnP IGD at once; the router's input filter hides the
// earlier methods so that each one is exercised in turn, and every mapping is
// then used from the WAN side for real.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "ipv4_text.hpp"
#include "sockets.hpp"
#include "support/miniupnpd_router.hpp"
#include "support/netns.hpp"
#include "zivara/portmap/refresh.hpp"

namespace wevi_zivara::portmap {
namespace {

using namespace std::chrono_literals;
using wevi_test::netns::in_netns;
using wevi_test::netns::NsThread;
using wevi_test::netns::run_quiet;

class Miniupnpd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = wevi_test::MiniupnpdRouter::unavailable();
    if (!skip_.empty()) return;
    topo_ = std::make_unique<wevi_test::MiniupnpdRouter>();
    if (!topo_->failure.empty()) skip_ = topo_->failure;
  }
  static void TearDownTestSuite() { topo_.reset(); }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  // Replaces the router's input filter: `rules` hide NAT-PMP or PCP.
  static void filter_router_input(const std::vector<std::string>& rules) {
    ASSERT_TRUE(run_quiet("ip netns exec " + topo_->rtr + " nft flush chain inet filter input"));
    for (const auto& r : rules)
      ASSERT_TRUE(run_quiet("ip netns exec " + topo_->rtr + " nft add rule inet filter input " + r)) << r;
  }

  std::optional<PortMapSnapshot> refresh(std::uint16_t port) {
    PortMapEnv env = PortMapEnv::system();
    env.enabled = [] { return true; };
    env.local_ips = [](std::uint16_t p) { return std::vector<std::string>{fmt::format("10.88.0.2:{}", p)}; };
    env.route_table = "/proc/thread-self/net/route";  // the namespace's own table
    env.state = &state_;
    // A real daemon in namespaces may answer much later than a router's
    // 90 ms when the machine is busy; the exchange itself is what is tested.
    env.router_timeout = std::chrono::milliseconds(2000);
    // Likewise its SSDP and HTTP answers; the search ends at the first
    // usable answer and each exchange when the daemon closes it.
    UpnpConfig upnp;
    upnp.ssdp_window = wevi_test::kReadyLimit;
    upnp.ssdp_receive_timeout = wevi_test::kReadyLimit;
    upnp.http = {wevi_test::kReadyLimit, wevi_test::kReadyLimit, wevi_test::kReadyLimit, wevi_test::kReadyLimit};
    env.upnp = [upnp](const Ipv4& local, std::uint16_t p) { return try_upnp_igd(local, p, upnp); };
    return in_netns(topo_->lan, [&] { return refresh_router_port_mapping_blocking(port, env); });
  }

  // The mapped ports carry TCP and UDP from the WAN side to the LAN host.
  void expect_forwarding(std::uint16_t port) {
    std::optional<std::string> tcp_seen, udp_seen, tcp_answer, udp_answer;
    int tcp_listener = -1, udp_socket = -1;
    in_netns(topo_->lan, [&] {
      tcp_listener = wevi_test::listen_tcp({ip("10.88.0.2"), port});
      udp_socket = wevi_test::bind_udp({ip("10.88.0.2"), port});
      return 0;
    });
    ASSERT_GE(tcp_listener, 0);
    ASSERT_GE(udp_socket, 0);
    {
      NsThread server(topo_->lan, [&] {
        tcp_seen = wevi_test::tcp_answer_once(tcp_listener, 5s);
        udp_seen = wevi_test::udp_answer_once(udp_socket, 5s);
      });
      NsThread client(topo_->wan, [&] {
        tcp_answer = wevi_test::tcp_ask({ip("203.0.113.2"), port}, "hi-tcp", 5s);
        udp_answer = wevi_test::udp_ask({ip("203.0.113.2"), port}, "hi-udp", 5s);
      });
    }
    ::close(tcp_listener);
    ::close(udp_socket);
    EXPECT_EQ(tcp_answer, "ok:hi-tcp");
    EXPECT_EQ(udp_answer, "ok:hi-udp");
  }

  void expect_mapping(std::uint16_t port, std::string_view method) {
    auto snap = refresh(port);
    ASSERT_TRUE(snap) << "no mapping; " << topo_->miniupnpd->describe();
    EXPECT_EQ(snap->method, method);
    EXPECT_EQ(snap->external_ipv4, ip("203.0.113.2"));
    EXPECT_EQ(snap->advertised_wan_addrs(), (std::vector<std::string>{fmt::format("203.0.113.2:{}", port),
                                                                      fmt::format("udp://203.0.113.2:{}", port)}));
    EXPECT_EQ(state_.snapshot(), snap) << "the refresh stores what it returns";
    EXPECT_EQ(portmap_wan_addrs(&state_, true, rt::system_clock().now()), snap->advertised_wan_addrs());
    expect_forwarding(port);
  }

  static inline std::unique_ptr<wevi_test::MiniupnpdRouter> topo_;
  static inline std::string skip_;
  PortMapState state_;
};

TEST_F(Miniupnpd, NatPmpComesFirst) {
  filter_router_input({});
  expect_mapping(7001, kMethodNatPmp);
}

TEST_F(Miniupnpd, PcpWhenNatPmpIsUnanswered) {
  // NAT-PMP datagrams start with version 0: drop those, keep PCP (version 2).
  filter_router_input({"udp dport 5351 @th,64,8 0 drop"});
  expect_mapping(7002, kMethodPcp);
}

TEST_F(Miniupnpd, UpnpIgdWhenNeitherAnswers) {
  filter_router_input({"udp dport 5351 drop"});
  expect_mapping(7003, kMethodUpnpIgd);
}

TEST_F(Miniupnpd, RenewalKeepsTheSameMapping) {
  filter_router_input({});
  auto first = refresh(7004);
  auto second = refresh(7004);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->advertised_wan_addrs(), second->advertised_wan_addrs());
  EXPECT_GE(*second->updated_at, *first->updated_at);
}

}  // namespace
}  // namespace wevi_zivara::portmap
