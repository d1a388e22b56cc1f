// The two-NAT topology the direct-connection tests run on (support/nat_topology.hpp):
//
//   ctl    10.1.0.2 ── natc [10.1.0.1 | 198.18.1.10] ── 198.18.1.254 ┐ wan: cloud + STUN on 198.18.1.254
//   host   10.2.0.2 ┬─ nath [10.2.0.1 | 203.0.113.20] ── 203.0.113.254 ┘
//   lanctl 10.2.0.3 ┘
//
// What those tests take for granted is checked here with plain sockets: STUN
// through each router gives that router's public address, two peers behind
// the routers punch a UDP path every time (also when one starts late, which
// the routers' unsolicited-input rule makes work), a router that picks a
// port per destination makes punching fail, and our host inside the host's
// LAN registers with the cloud in wan.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "support/nat_host_stage.hpp"
#include "support/nat_topology.hpp"
#include "support/ns_loop.hpp"
#include "zivara/preflight/stun_client.hpp"
#include "zivara/preflight/stun_message.hpp"

namespace wevi_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A UDP socket of the calling thread's namespace, on a fresh port.
struct RawUdp {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  RawUdp() {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawUdp() {
    if (fd >= 0) ::close(fd);
  }
  RawUdp(const RawUdp&) = delete;
  RawUdp& operator=(const RawUdp&) = delete;

  bool send(const asio::ip::udp::endpoint& to, std::string_view data) const {
    if (!netns::safe_target(to.address())) return false;
    return ::sendto(fd, data.data(), data.size(), 0, static_cast<const sockaddr*>(to.data()),
                    static_cast<socklen_t>(to.size())) == static_cast<ssize_t>(data.size());
  }
  // The next datagram within `wait`, with its sender.
  std::optional<std::pair<std::string, asio::ip::udp::endpoint>> receive(std::chrono::milliseconds wait) const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buf[1500];
    asio::ip::udp::endpoint from;
    socklen_t len = static_cast<socklen_t>(from.capacity());
    const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, static_cast<sockaddr*>(from.data()), &len);
    if (n < 0) return std::nullopt;
    from.resize(len);
    return std::pair{std::string(buf, static_cast<std::size_t>(n)), from};
  }
};

const asio::ip::udp::endpoint kStun{asio::ip::make_address(nat::kWanServices), nat::kStunPort};

// The socket's public address as the STUN server in wan sees it (one request
// every 200 ms until the deadline).
std::optional<asio::ip::udp::endpoint> stun_mapping(const RawUdp& s, std::chrono::milliseconds limit = 5s) {
  const auto id = wevi_zivara::preflight::new_stun_transaction_id();
  const auto request = wevi_zivara::preflight::build_stun_binding_request(id);
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (!s.send(kStun, std::string_view(reinterpret_cast<const char*>(request.data()), request.size())))
      return std::nullopt;
    const auto until = Clock::now() + 200ms;
    while (Clock::now() < until) {
      auto got = s.receive(20ms);
      if (!got) continue;
      const auto& bytes = got->first;
      if (auto mapped = wevi_zivara::preflight::parse_stun_binding_response(
              std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), id))
        return mapped;
    }
  }
  return std::nullopt;
}

// One side of a raw punch: one socket for STUN and punches, a punch every
// 50 ms to the peer's mapping; done once the peer's punch came in and the
// peer says it saw ours ("seen=1"), then a few more so the peer learns that.
struct PunchSide {
  std::promise<std::optional<asio::ip::udp::endpoint>> mapped;
  std::atomic<int> sent{0};
  bool punched = false;
  std::string log;
};

void punch(PunchSide& me, std::shared_future<std::optional<asio::ip::udp::endpoint>> peer_mapping,
           const std::atomic<int>* start_after, std::chrono::milliseconds limit) {
  RawUdp s;
  const auto mine = s.fd >= 0 ? stun_mapping(s) : std::nullopt;
  me.mapped.set_value(mine);
  if (!mine || peer_mapping.wait_for(10s) != std::future_status::ready || !peer_mapping.get()) {
    me.log = "no mapping for one side";
    return;
  }
  const auto peer = *peer_mapping.get();
  const auto deadline = Clock::now() + limit;
  // A late starter waits until the other side has sent some punches.
  while (start_after && start_after->load() < 5 && Clock::now() < deadline) s.receive(10ms);
  bool got = false, acked = false;
  int extra = 0;
  auto next = Clock::now();
  while (Clock::now() < deadline && !(got && acked && extra >= 5)) {
    if (Clock::now() >= next) {
      next = Clock::now() + 50ms;
      s.send(peer, got ? "punch seen=1" : "punch seen=0");
      ++me.sent;
      if (got && acked) ++extra;
    }
    if (auto in = s.receive(10ms); in && in->first.starts_with("punch")) {
      got = true;
      acked = acked || in->first == "punch seen=1";
    }
  }
  me.punched = got && acked;
  me.log = "mapped " + mine->address().to_string() + ":" + std::to_string(mine->port()) + ", peer " +
           peer.address().to_string() + ":" + std::to_string(peer.port()) + ", got=" + std::to_string(got) +
           " acked=" + std::to_string(acked) + " sent=" + std::to_string(me.sent.load());
}

struct PunchRound {
  bool both = false;
  std::string log;
};

// ctl and host punch towards each other; with `host_late` the host begins
// only after ctl's first punches were sent (and dropped at the host's router).
PunchRound punch_round(const nat::TwoNatTopology& net, bool host_late = false, std::chrono::milliseconds limit = 4s) {
  PunchSide a, b;
  std::shared_future<std::optional<asio::ip::udp::endpoint>> fa = a.mapped.get_future().share();
  std::shared_future<std::optional<asio::ip::udp::endpoint>> fb = b.mapped.get_future().share();
  {
    netns::NsThread ta(net.ctl.name(), [&] { punch(a, fb, nullptr, limit); });
    netns::NsThread tb(net.host.name(), [&] { punch(b, fa, host_late ? &a.sent : nullptr, limit); });
  }
  return {a.punched && b.punched, "ctl: " + a.log + "; host: " + b.log};
}

TEST(NatTopology, StunThroughEachRouterSeesThatRoutersPublicAddress) {
  WEVI_REQUIRE_NAT_TOPOLOGY();
  if (!netns::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  nat::TwoNatTopology net;
  ASSERT_TRUE(net.ok()) << net.why();
  nat::WanStun stun(net);
  ASSERT_TRUE(stun.ready()) << stun.describe();

  // Our own STUN client, as the program runs it, from each LAN.
  const struct {
    const netns::Namespace& ns;
    const char* router;
  } sides[] = {{net.ctl, nat::kCtlNatWan}, {net.host, nat::kHostNatWan}, {net.lanctl, nat::kHostNatWan}};
  for (const auto& side : sides) {
    netns::NsLoop loop(side.ns.name());
    ASSERT_TRUE(loop.ok());
    wevi_zivara::preflight::StunDnsCache cache;
    const wevi_zivara::preflight::StunClientEnv env{&cache, &wevi_zivara::rt::system_clock(),
                                                    wevi_zivara::preflight::system_stun_resolve()};
    const auto servers = std::make_shared<const std::vector<std::string>>(std::vector{stun.server()});
    const auto mapped = loop.run(wevi_zivara::preflight::run_stun_probe_once(2s, servers, env));
    ASSERT_TRUE(mapped) << side.ns.name() << "\n" << stun.describe();
    EXPECT_EQ(mapped->address().to_string(), side.router) << side.ns.name();
  }

  // Private addresses cannot be reached from the wan: only the routers' can.
  const int err = netns::in_netns(net.wan.name(), [] {
    RawUdp s;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, nat::kHostLan, &to.sin_addr);
    return ::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
  });
  EXPECT_EQ(err, ENETUNREACH);
}

TEST(NatTopology, RawUdpPunchingThroughBothRoutersWorksEveryTime) {
  WEVI_REQUIRE_NAT_TOPOLOGY();
  if (!netns::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  nat::TwoNatTopology net;
  ASSERT_TRUE(net.ok()) << net.why();
  nat::WanStun stun(net);
  ASSERT_TRUE(stun.ready()) << stun.describe();

  // A fresh pair of sockets (and so of router mappings) every round.
  int punched = 0;
  std::string failures;
  for (int round = 0; round < 10; ++round) {
    const auto r = punch_round(net);
    punched += r.both;
    if (!r.both) failures += "round " + std::to_string(round) + ": " + r.log + "\n";
  }
  EXPECT_EQ(punched, 10) << failures;

  // The host starting late: ctl's first punches reach the host's router
  // unsolicited and are dropped there, so they do not take the tuple the
  // host's own punch needs.
  const long dropped_before = nat::TwoNatTopology::input_drops(net.nath);
  const auto late = punch_round(net, true);
  EXPECT_TRUE(late.both) << late.log;
  EXPECT_GT(nat::TwoNatTopology::input_drops(net.nath), dropped_before);
}

TEST(NatTopology, PunchingFailsWhenARouterPicksAPortPerDestination) {
  WEVI_REQUIRE_NAT_TOPOLOGY();
  if (!netns::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  nat::TwoNatTopology net({.ctl_nat = {}, .host_nat = {.random_ports = true}});
  ASSERT_TRUE(net.ok()) << net.why();
  nat::WanStun stun(net);
  ASSERT_TRUE(stun.ready()) << stun.describe();
  const auto r = punch_round(net);
  EXPECT_FALSE(r.both) << r.log;
  EXPECT_NE(r.log.find("mapped"), std::string::npos) << "both sides must have got as far as punching: " << r.log;
}

TEST(NatTopology, OurHostOnTheHostLanRegistersWithTheCloudInWan) {
  WEVI_REQUIRE_NAT_TOPOLOGY();
  if (!netns::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  nat::NatHostStage stage(HOST_FIXTURE_PATH);
  ASSERT_TRUE(stage.ok()) << stage.why();
  const auto reg = stage.cloud->signal_messages(stage.signal_conn, "register_device").at(0)["payload"];
  EXPECT_EQ(reg["access_token"], "at-nat-host");
  const auto node = stage.node();
  EXPECT_EQ(node.device_id, stage.host->host_id);
  EXPECT_EQ(node.wrp_port, stage.host->port);
  const std::string lan = std::string(nat::kHostLan) + ":" + std::to_string(stage.host->port);
  EXPECT_EQ(node.lan_addrs, std::vector<std::string>{lan}) << reg.dump();
  // WAN discovery found the router's public address by STUN through it: the
  // listener's port on it, and the host's UDP socket's own mapping.
  const std::string wan = std::string(nat::kHostNatWan) + ":" + std::to_string(stage.host->port);
  EXPECT_NE(std::find(node.wan_addrs.begin(), node.wan_addrs.end(), wan), node.wan_addrs.end()) << reg.dump();
  EXPECT_TRUE(std::any_of(node.wan_addrs.begin(), node.wan_addrs.end(), [](const std::string& a) {
    return a.starts_with(std::string("udp://") + nat::kHostNatWan);
  })) << reg.dump();
  EXPECT_TRUE(stage.host->stop()) << stage.host->describe();
}

}  // namespace
}  // namespace wevi_test
