// Smart connect across real NAT routers (support/nat_topology.hpp):
//
//   ctl    10.1.0.2 ── natc [10.1.0.1 | 198.18.1.10] ── 198.18.1.254 ┐ wan: the cloud fixture and
//   host   10.2.0.2 ┬─ nath [10.2.0.1 | 203.0.113.20] ── 203.0.113.254 ┘ coturn (STUN) on 198.18.1.254
//   lanctl 10.2.0.3 ┘
//
// Our host (host_fixture, its agent registered with the cloud in wan) runs in
// "host"; our controller's race runs in this process on a thread inside
// "ctl" or "lanctl", with the node as the host announced it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/json/record.hpp"
#include "support/nat_host_stage.hpp"
#include "support/nat_topology.hpp"
#include "support/netns_cloud.hpp"
#include "support/peers.hpp"
#include "zivara/cloud/agent/punch_limits.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/connect/smart_connect.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/preflight/preflight.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"
#include "zivara/udp_stream/client.hpp"

namespace wevi_test {
namespace {

using namespace std::chrono_literals;
using wevi_zivara::cloud::TransportPathKind;
using Clock = std::chrono::steady_clock;

constexpr const char* kControllerId = "wcremote-c0ffee000001";

const std::uint32_t kDefaultLanProbeTimeoutMs = wevi_proto::policy::DynamicNetworkProfile{}.lan_probe_timeout_ms;
// For races from the host's LAN that the live host must win: its handshake (the
// PIN's or the lease's) took longer than the default 650 ms under the sanitizer
// on a busy machine, and the probe gave up just as the host let it in. The most a
// profile may give.
constexpr std::uint32_t kLanHandshakeUnderLoadMs = 3000;

// The process-wide state a race in this process reads, set up for one test
// and put back afterwards: the pinned host keys in the controller's data
// directory, a profile whose STUN server is the one in wan (with the LAN probe
// time-out given), and empty preflight and punch caches (so nothing carries
// over from another network).
class NatControllerProcess {
 public:
  explicit NatControllerProcess(const std::filesystem::path& data_dir,
                                std::uint32_t lan_probe_timeout_ms = kDefaultLanProbeTimeoutMs) {
    wevi_zivara::e2ee::init_global_pinned_hosts(data_dir);
    wevi_zivara::udp_stream::install_udp_stream_connector();  // as the program does at start
    wevi_proto::policy::DynamicNetworkProfile p;
    p.stun_servers = {std::string(nat::kWanServices) + ":" + std::to_string(nat::kStunPort)};
    p.lan_probe_timeout_ms = lan_probe_timeout_ms;
    wevi_zivara::net_profile::process_network_profile_cache().apply(p, true);
    forget();
  }
  ~NatControllerProcess() {
    wevi_zivara::net_profile::process_network_profile_cache().apply({}, true);
    forget();
  }
  NatControllerProcess(const NatControllerProcess&) = delete;
  NatControllerProcess& operator=(const NatControllerProcess&) = delete;

 private:
  static void forget() {
    wevi_zivara::preflight::invalidate_udp_preflight_cache();
    wevi_zivara::cloud::punch_hole_cooldown().clear();
  }
};

struct RaceSeen {
  std::optional<std::string> error;
  TransportPathKind kind = TransportPathKind::DirectP2p;
  std::string endpoint, host_id;
  std::chrono::milliseconds took{0};
  std::vector<nlohmann::json> telemetry;  // the session-log bodies the cloud received
  std::string describe() const {
    return error ? "error: " + *error
                 : "won " + std::string(wevi_zivara::cloud::path_kind_name(kind)) + " via " + endpoint + " (host " +
                       host_id + ")";
  }
};

struct RaceOptions {
  std::optional<std::string> pin = kFixturePin;
  bool signed_in = true;   // a cloud client and an access token
  std::string cloud_base;  // empty: the stage's cloud
  // After a win: wait for the session's "start" telemetry event, and for its
  // "end" once the client is disconnected.
  bool telemetry = false;
  // The controller's lease and the identity key it names, for every connect.
  std::optional<wevi_proto::cloud::DeviceMeshLease> lease = std::nullopt;
  std::optional<wevi_zivara::e2ee::HostIdentityKeypair> lease_identity = std::nullopt;
  bool silent = false;  // no relay and no interactive authentication
};

RaceOptions reported(bool on = true) {
  RaceOptions o;
  o.telemetry = on;
  return o;
}

// One smart connect to `node` from a thread inside `ns`; the connected
// client is disconnected again there.
RaceSeen race_from(const netns::Namespace& ns, const nat::NatHostStage& stage,
                   const wevi_proto::cloud::MeshNodeSummary& node, RaceOptions o = {}) {
  netns::DrainedNsLoop loop(ns.name());
  if (!loop.ok()) {
    RaceSeen failed;
    failed.error = "could not enter " + ns.name();
    return failed;
  }
  if (!loop.call([&] { return stage.trust_cloud_in_this_thread(); })) {
    RaceSeen failed;
    failed.error = "the cloud's certificate could not be trusted in " + ns.name();
    return failed;
  }
  // Detached work of the race (address refreshes, telemetry) may use the process's clients.
  netns::ProcessHttpInNamespace process_http(loop);
  const auto cloud =
      loop.call([&] { return cloud_client_here(o.cloud_base.empty() ? stage.cloud->base_url() : o.cloud_base); });
  wevi_zivara::cloud::SmartConnectInputs in;
  in.security_pin = o.pin;
  in.controller_device_id = kControllerId;
  in.controller_device_name = "NAT test controller";
  in.controller_os = "linux";
  in.target = node;
  if (o.signed_in) {
    in.cloud = &cloud;
    in.access_token = "at-nat-controller";
  }
  // The direct half alone: the relay stage answers "relay unavailable" at once (its cloud
  // requests would go through the process's HTTP clients, which run outside this namespace).
  in.env.relay = [](wevi_zivara::cloud::RelayStageInputs) -> asio::awaitable<wevi_zivara::cloud::StageResult> {
    co_return wevi_zivara::cloud::StageResult(std::unexpect, std::string(wevi_zivara::cloud::kRelayUnavailable));
  };
  in.context.lease = o.lease;
  in.context.lease_identity = o.lease_identity;
  in.silent = o.silent;
  return loop.run([&]() -> asio::awaitable<RaceSeen> {
    RaceSeen seen;
    const auto start = Clock::now();
    auto r = o.silent ? co_await wevi_zivara::cloud::smart_connect_mesh_node_internal(std::move(in))
                      : co_await wevi_zivara::cloud::smart_connect_mesh_node(std::move(in));
    seen.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (!r) {
      seen.error = r.error();
      co_return seen;
    }
    seen.kind = r->second;
    seen.endpoint = r->first->identity.endpoint_url;
    seen.host_id = r->first->identity.host_id;
    // Polled on this loop, which the telemetry runs on as well.
    const auto events_until = [&](std::size_t count) -> asio::awaitable<void> {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      for (const auto until = Clock::now() + kReadyLimit; Clock::now() < until;) {
        seen.telemetry.clear();
        for (const auto& req : stage.cloud->requests_for("/v1/mesh/session-log"))
          seen.telemetry.push_back(nlohmann::json::parse(req.value("body", ""), nullptr, false));
        if (seen.telemetry.size() >= count) co_return;
        tick.expires_after(50ms);
        co_await tick.async_wait(asio::use_awaitable);
      }
    };
    if (o.telemetry) co_await events_until(1);
    r->first->disconnect();
    if (o.telemetry) co_await events_until(2);
    co_return seen;
  });
}

std::string lan_addr(std::uint16_t port) { return std::string(nat::kHostLan) + ":" + std::to_string(port); }

// Listeners on the host's LAN address that take connections and answer
// nothing: addresses a host no longer answers on. A connection that sent
// something (a connect attempt's request; the dialer's spare parallel
// connections send nothing) is held for `hold`, then closed. They count how
// many such attempts they hold at once, over all of them.
class SilentListeners {
 public:
  SilentListeners(const netns::Namespace& ns, int count, std::chrono::milliseconds hold) : hold_(hold) {
    thread_.emplace(ns.name(), [this, count] { serve(count); });
    wait_until([&] { return ready_.load(); });
  }
  ~SilentListeners() {
    stop_ = true;
    thread_.reset();
  }
  std::vector<std::uint16_t> ports() const {
    std::lock_guard lock(mutex_);
    return ports_;
  }
  int attempts() const { return attempts_; }
  int most_at_once() const { return most_; }

 private:
  struct Held {
    int fd;
    bool spoke = false;
    Clock::time_point until{};
  };

  void serve(int count) {
    std::vector<int> listeners;
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      ::inet_pton(AF_INET, nat::kHostLan, &at.sin_addr);
      socklen_t len = sizeof at;
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 16) != 0 ||
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
        break;
      listeners.push_back(fd);
      std::lock_guard lock(mutex_);
      ports_.push_back(ntohs(at.sin_port));
    }
    ready_ = true;
    std::vector<Held> held;
    while (!stop_) {
      std::vector<pollfd> fds;
      for (int fd : listeners) fds.push_back({fd, POLLIN, 0});
      for (const auto& h : held) fds.push_back({h.fd, static_cast<short>(h.spoke ? 0 : POLLIN), 0});
      ::poll(fds.data(), fds.size(), 10);
      std::vector<Held> still;
      for (std::size_t i = listeners.size(); i < fds.size(); ++i) {
        auto h = held[i - listeners.size()];
        if (!h.spoke && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          char buf[4096];
          const auto n = ::recv(h.fd, buf, sizeof buf, 0);
          if (n <= 0) {  // a spare connection the dialer let go
            ::close(h.fd);
            continue;
          }
          h.spoke = true;
          h.until = Clock::now() + hold_;
          ++attempts_;
        }
        if (h.spoke && Clock::now() >= h.until) {
          ::close(h.fd);
          continue;
        }
        still.push_back(h);
      }
      held = std::move(still);
      for (std::size_t i = 0; i < listeners.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        const int c = ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) held.push_back({c});
      }
      const auto speaking = std::count_if(held.begin(), held.end(), [](const Held& h) { return h.spoke; });
      most_ = std::max(most_.load(), static_cast<int>(speaking));
    }
    for (const auto& h : held) ::close(h.fd);
    for (int fd : listeners) ::close(fd);
  }

  std::chrono::milliseconds hold_;
  mutable std::mutex mutex_;
  std::vector<std::uint16_t> ports_;
  std::atomic<bool> ready_{false}, stop_{false};
  std::atomic<int> attempts_{0}, most_{0};
  std::optional<netns::NsThread> thread_;
};

// A UDP port in wan that counts what arrives: an address a controller can
// reach without punching, for an answer that must not be followed.
class UdpSink {
 public:
  explicit UdpSink(const netns::Namespace& wan) {
    thread_.emplace(wan.name(), [this] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      ::inet_pton(AF_INET, nat::kWanServices, &at.sin_addr);
      socklen_t len = sizeof at;
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) == 0)
        port_ = ntohs(at.sin_port);
      ready_ = true;
      while (!stop_ && port_ != 0) {
        pollfd p{fd, POLLIN, 0};
        char buf[2048];
        if (::poll(&p, 1, 10) == 1 && ::recv(fd, buf, sizeof buf, 0) >= 0) ++received_;
      }
      if (fd >= 0) ::close(fd);
    });
    wait_until([&] { return ready_.load(); });
  }
  ~UdpSink() {
    stop_ = true;
    thread_.reset();
  }
  std::string udp_addr() const { return "udp://" + std::string(nat::kWanServices) + ":" + std::to_string(port_); }
  int received() const { return received_; }

 private:
  std::atomic<bool> ready_{false}, stop_{false};
  std::atomic<std::uint16_t> port_{0};
  std::atomic<int> received_{0};
  std::optional<netns::NsThread> thread_;
};

#define WEVI_REQUIRE_NAT_STAGE() \
  WEVI_REQUIRE_NAT_TOPOLOGY();   \
  if (!netns::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed"

TEST(NatRace, OnTheHostsLanTheLanCandidateWinsWithoutTheRelay) {
  WEVI_REQUIRE_NAT_STAGE();
  nat::NatHostStage stage(HOST_FIXTURE_PATH);
  ASSERT_TRUE(stage.ok()) << stage.why();
  NatControllerProcess controller(stage.controller_dir(), kLanHandshakeUnderLoadMs);
  const auto node = stage.node();

  const auto seen = race_from(stage.net.lanctl, stage, node, reported());
  ASSERT_FALSE(seen.error) << seen.describe() << "\n" << stage.describe();
  EXPECT_EQ(seen.kind, TransportPathKind::DirectP2p);
  EXPECT_EQ(seen.host_id, stage.host->host_id);
  EXPECT_NE(seen.endpoint.find(lan_addr(stage.host->port)), std::string::npos) << seen.describe();
  EXPECT_TRUE(stage.cloud->requests_for("/v1/mesh/relay/session").empty());
  // The direct session was reported to the cloud in wan: its HTTP left from the controller's namespace.
  ASSERT_EQ(seen.telemetry.size(), 2u);
  EXPECT_EQ(seen.telemetry[0].value("event", ""), "start");
  EXPECT_EQ(seen.telemetry[0].value("peerKind", ""), "lan");
  EXPECT_EQ(seen.telemetry[0].value("targetDeviceId", ""), stage.host->host_id);
  EXPECT_EQ(seen.telemetry[1].value("event", ""), "end");
  // The host saw the controller's session.
  EXPECT_TRUE(wait_until([&] { return !stage.host->connected_names().empty(); })) << stage.describe();
}

TEST(NatRace, WithAPinTheProbesReachTheHostOneAtATime) {
  WEVI_REQUIRE_NAT_STAGE();
  nat::NatHostStage stage(HOST_FIXTURE_PATH);
  ASSERT_TRUE(stage.ok()) << stage.why();
  NatControllerProcess controller(stage.controller_dir(), kLanHandshakeUnderLoadMs);
  // Two stale LAN addresses of the host that take a connection and say
  // nothing for a while, then the one it really listens on. The directory's
  // port is the first stale one, so that no address is added between them.
  SilentListeners stale(stage.net.host, 2, 300ms);
  ASSERT_EQ(stale.ports().size(), 2u);
  auto node = stage.node();
  node.wrp_port = stale.ports()[0];
  node.lan_addrs = {lan_addr(stale.ports()[0]), lan_addr(stale.ports()[1]), lan_addr(stage.host->port)};
  node.wan_addrs.clear();

  const auto seen = race_from(stage.net.lanctl, stage, node);
  ASSERT_FALSE(seen.error) << seen.describe() << "\n" << stage.describe();
  EXPECT_EQ(seen.host_id, stage.host->host_id);
  EXPECT_EQ(stale.attempts(), 2) << "each stale address is tried once before the live one";
  EXPECT_EQ(stale.most_at_once(), 1) << "a PIN attempt must never overlap another";
}

// Behind both routers, with TCP through them dropped (only the wan's
// services are reached over TCP): the race asks the cloud, which passes the
// request to the host as "punch_hole_offer"; both sides punch, and the
// host's "udp://" address wins over the reliable UDP stream. With a router
// that picks a port per destination the same exchange happens and punching
// fails.
TEST(NatRace, BehindBothRoutersAPunchedUdpPathWinsUnlessARouterPicksPortsPerPeer) {
  WEVI_REQUIRE_NAT_STAGE();
  const struct {
    const char* name;
    bool random_ports;
  } cases[] = {{"port-keeping routers", false}, {"the host's router picks a port per peer", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nat::TopologyOptions topology;
    topology.ctl_nat.tcp_to_services_only = true;
    topology.host_nat.tcp_to_services_only = true;
    topology.host_nat.random_ports = c.random_ports;
    nat::NatHostStage stage(HOST_FIXTURE_PATH, topology);
    ASSERT_TRUE(stage.ok()) << stage.why();
    NatControllerProcess controller(stage.controller_dir());
    // The node as the host registered it, its "udp://" address too: the race probes that at
    // once from a fresh socket, which the host's router drops, and once more after the punch.
    const auto node = stage.node();
    ASSERT_TRUE(std::ranges::any_of(node.wan_addrs, [](const std::string& a) { return a.starts_with("udp://"); }))
        << stage.registration().dump();

    const auto seen = race_from(stage.net.ctl, stage, node, reported(!c.random_ports));
    // The host was asked and answered through the cloud either way.
    EXPECT_TRUE(stage.cloud->wait_signal_messages(stage.signal_conn, "punch_hole_ready", 1, 5s)) << stage.describe();
    if (c.random_ports) {
      ASSERT_TRUE(seen.error) << seen.describe();
      EXPECT_EQ(*seen.error, wevi_zivara::cloud::kDirectUnreachable);
      continue;
    }
    ASSERT_FALSE(seen.error) << seen.describe() << "\n" << stage.describe();
    EXPECT_EQ(seen.kind, TransportPathKind::DirectP2p);
    EXPECT_EQ(seen.host_id, stage.host->host_id);
    EXPECT_TRUE(seen.endpoint.starts_with(std::string("udp://") + nat::kHostNatWan + ":")) << seen.describe();
    EXPECT_TRUE(stage.cloud->requests_for("/v1/mesh/relay/session").empty());
    ASSERT_FALSE(seen.telemetry.empty());
    EXPECT_EQ(seen.telemetry[0].value("peerKind", ""), "wan_p2p");
  }
}

// What the cloud does with the punch request: an answer for another session
// that arrives first is not followed, and a cloud that never answers leaves
// the race to end by its own time-outs.
TEST(NatRace, OnlyTheAnswerForItsOwnPunchRequestIsFollowed) {
  WEVI_REQUIRE_NAT_STAGE();
  const struct {
    const char* name;
    bool foreign_first;  // else the cloud stays silent
  } cases[] = {{"an answer for another session first", true}, {"no answer at all", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nat::TopologyOptions topology;
    topology.ctl_nat.tcp_to_services_only = true;
    topology.host_nat.tcp_to_services_only = true;
    nat::NatHostStage stage(HOST_FIXTURE_PATH, topology);
    ASSERT_TRUE(stage.ok()) << stage.why();
    NatControllerProcess controller(stage.controller_dir());
    UdpSink decoy(stage.net.wan);
    ASSERT_TRUE(stage.cloud->script(c.foreign_first ? nlohmann::json{{"cmd", "punch"}, {"foreign", {decoy.udp_addr()}}}
                                                    : nlohmann::json{{"cmd", "punch"}, {"silent", true}}));
    const auto node = stage.node();

    const auto seen = race_from(stage.net.ctl, stage, node);
    EXPECT_EQ(decoy.received(), 0) << "the other session's address was punched or probed";
    if (c.foreign_first) {
      ASSERT_FALSE(seen.error) << seen.describe() << "\n" << stage.describe();
      EXPECT_TRUE(seen.endpoint.starts_with(std::string("udp://") + nat::kHostNatWan + ":")) << seen.describe();
    } else {
      ASSERT_TRUE(seen.error) << seen.describe();
      EXPECT_EQ(*seen.error, wevi_zivara::cloud::kDirectUnreachable);
      EXPECT_TRUE(stage.cloud->signal_messages(stage.signal_conn, "punch_hole_ready").empty());
      EXPECT_LT(seen.took, 15s);
    }
  }
}

// A stale address now answered by another host: that connection is closed
// and the race goes on; an earlier pin of that other host stays.
TEST(NatRace, AStaleAddressAnsweredByAnotherHostIsPassedOver) {
  WEVI_REQUIRE_NAT_STAGE();
  nat::NatHostStage stage(HOST_FIXTURE_PATH);
  ASSERT_TRUE(stage.ok()) << stage.why();
  NatControllerProcess controller(stage.controller_dir(), kLanHandshakeUnderLoadMs);
  TempDir other_dir;
  ChildHostOptions other_options;
  other_options.netns = stage.net.host.name();
  ChildHost other(other_dir.path(), HOST_FIXTURE_PATH, std::move(other_options));
  ASSERT_NE(other.start(), 0) << other.describe();
  ASSERT_TRUE(wevi_zivara::e2ee::verify_or_pin_global_host_key(other.host_id, other.key_hex));

  const struct {
    const char* name;
    bool target_listed_too;  // the directory also lists the target's own address
  } cases[] = {{"the target is listed as well", true}, {"only the stale address", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto node = stage.node();
    node.wrp_port = other.port;
    node.lan_addrs = {lan_addr(other.port)};
    if (c.target_listed_too) node.lan_addrs.push_back(lan_addr(stage.host->port));
    node.wan_addrs.clear();
    const auto seen = race_from(stage.net.lanctl, stage, node);
    if (c.target_listed_too) {
      ASSERT_FALSE(seen.error) << seen.describe();
      EXPECT_EQ(seen.host_id, stage.host->host_id);
    } else {
      ASSERT_TRUE(seen.error) << seen.describe();
      EXPECT_EQ(*seen.error, wevi_zivara::cloud::kDirectUnreachable);
    }
    EXPECT_EQ(wevi_zivara::e2ee::get_global_pinned_host_key(other.host_id), other.key_hex);
  }
  // The other host saw connections and let them go; none stayed.
  EXPECT_TRUE(wait_until([&] { return other.disconnected_lines() == other.connected_names().size(); }))
      << other.describe();
}

// The cloud gone or black-holed does not hold up a path that needs no cloud.
TEST(NatRace, TheLanPathWinsWithinItsBoundsWhenTheCloudIsDownOrSilent) {
  WEVI_REQUIRE_NAT_STAGE();
  const struct {
    const char* name;
    bool stop_cloud;  // else the wan drops every packet to it
  } cases[] = {{"cloud stopped", true}, {"cloud black-holed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nat::NatHostStage stage(HOST_FIXTURE_PATH);
    ASSERT_TRUE(stage.ok()) << stage.why();
    NatControllerProcess controller(stage.controller_dir(), kLanHandshakeUnderLoadMs);
    const auto node = stage.node();
    const std::string base = stage.cloud->base_url();
    if (c.stop_cloud) {
      stage.cloud.reset();  // nothing listens there any more: connects are refused
    } else {
      // Its packets vanish: connects hang instead of being refused.
      TempDir rules;
      write_file(rules.path() / "hole.nft",
                 "table inet hole {\n  chain input {\n    type filter hook input priority -10; policy accept;\n"
                 "    ip daddr " +
                     std::string(nat::kWanServices) + " tcp dport " + std::to_string(stage.cloud->port()) +
                     " drop\n  }\n}\n");
      ASSERT_TRUE(stage.net.wan.exec("nft -f " + rules.file("hole.nft")));
    }
    const auto in_stage = race_from(stage.net.lanctl, stage, node, {.cloud_base = base});
    ASSERT_FALSE(in_stage.error) << in_stage.describe();
    EXPECT_NE(in_stage.endpoint.find(lan_addr(stage.host->port)), std::string::npos) << in_stage.describe();
    EXPECT_LT(in_stage.took, 5s) << in_stage.describe();
  }
}

// The host is bound to the account and holds the cloud's authority key (its
// agent fetched it): a lease of that account for the controller's key,
// signed by the cloud, admits the controller without a PIN; the same lease
// expired does not, and the host asks for the PIN, which a silent race never
// gives.
TEST(NatRace, ALeaseOfTheHostsAccountAdmitsWithoutAPinUntilItExpires) {
  WEVI_REQUIRE_NAT_STAGE();
  ChildHostOptions bound;
  bound.extra_args = {"--account", "user-1"};
  nat::NatHostStage stage(HOST_FIXTURE_PATH, {}, std::move(bound));
  ASSERT_TRUE(stage.ok()) << stage.why();
  NatControllerProcess controller(stage.controller_dir(), kLanHandshakeUnderLoadMs);
  const auto node = stage.node();
  const auto key_file = stage.host->data_dir() / wevi_zivara::cloud::kAuthorityPubkeyFileName;
  ASSERT_TRUE(wait_until([&] { return file_text(key_file) == stage.cloud->authority_pubkey_hex(); }))
      << "the host never kept the cloud's authority key\n"
      << stage.describe();

  // The expired lease goes first: once admitted, a controller could come back by its ticket.
  const struct {
    const char* name;
    bool expired;
  } cases[] = {{"expired lease", true}, {"current lease", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A key of its own per case: a controller admitted once is a trusted one afterwards.
    auto keys = wevi_zivara::e2ee::Ed25519Keypair::generate();
    ASSERT_TRUE(keys);
    wevi_zivara::e2ee::HostIdentityKeypair identity(std::move(*keys));
    const auto signed_lease = stage.cloud->sign_lease(identity.public_key_hex(), node.user_id, c.expired);
    auto lease = wevi_proto::json::read_text<wevi_proto::cloud::DeviceMeshLease>(signed_lease.dump());
    ASSERT_TRUE(lease) << signed_lease.dump();
    const auto signed_ok =
        lease->verify_with_authority_pubkey(stage.cloud->authority_pubkey_hex(), lease->issued_at_ms);
    ASSERT_TRUE(signed_ok) << signed_ok.error();
    RaceOptions o;
    o.pin.reset();
    o.silent = true;
    o.lease = std::move(*lease);
    o.lease_identity.emplace(std::move(identity));

    const auto names_before = stage.host->connected_names().size();
    const auto seen = race_from(stage.net.lanctl, stage, node, std::move(o));
    if (c.expired) {
      ASSERT_TRUE(seen.error) << seen.describe();
      EXPECT_EQ(*seen.error, wevi_zivara::cloud::kSilentNeedsAuth);
      EXPECT_EQ(stage.host->connected_names().size(), names_before) << stage.describe();
      continue;
    }
    ASSERT_FALSE(seen.error) << seen.describe() << "\n" << stage.describe();
    EXPECT_EQ(seen.kind, TransportPathKind::DirectP2p);
    EXPECT_EQ(seen.host_id, stage.host->host_id);
    EXPECT_TRUE(wait_until([&] { return stage.host->connected_names().size() > names_before; })) << stage.describe();
  }
}

// A host that takes connections and never answers: the race ends by its
// own time-outs with the direct stage's error.
TEST(NatRace, AHostThatNeverAnswersEndsTheRaceByItsTimeouts) {
  WEVI_REQUIRE_NAT_STAGE();
  nat::NatHostStage stage(HOST_FIXTURE_PATH);
  ASSERT_TRUE(stage.ok()) << stage.why();
  NatControllerProcess controller(stage.controller_dir());
  const auto node = stage.node();
  ASSERT_TRUE(stage.host->peer().signal(SIGSTOP));
  struct Resume {
    wevi_test::Peer& peer;
    ~Resume() { peer.signal(SIGCONT); }
  } resume{stage.host->peer()};

  const struct {
    const char* name;
    const netns::Namespace& from;
  } cases[] = {{"from the host's LAN", stage.net.lanctl}, {"from behind the other router", stage.net.ctl}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = race_from(c.from, stage, node);
    ASSERT_TRUE(seen.error) << seen.describe();
    EXPECT_EQ(*seen.error, wevi_zivara::cloud::kDirectUnreachable);
    EXPECT_LT(seen.took, 15s);
  }
}

}  // namespace
}  // namespace wevi_test
