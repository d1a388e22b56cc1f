// Our controller's whole smart connect across two NATs when no direct path answers, so a
// relay carries the session: the official relay through a cloud relay session, the user's
// self-hosted relay, and what a faulty cloud or relay does to the race.
//
//   ctl    10.1.0.2 ─ natc [masquerade random] ─┐
//                                               wan: 198.18.1.254, 198.19.2.254 and 240.0.0.1
//   host   10.2.0.2 ─ nath [masquerade random] ─┘      the cloud (its relay, its signaling) on
//   (our host_fixture, registered with the cloud)       240.0.0.1
//
// Both routers pick a port per destination, so hole punching would fail (the race is run
// without it: its STUN servers are the process's, public names), and the wan has no route to
// the private networks, so the host's LAN address never answers. The cloud listens on an
// address of 240.0.0.0/4, which no network routes and which the relay address guard takes as
// global: a cloud that is not on this machine, whose relay the guard lets through.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay_stage_support.hpp"
#include "support/nat_topology.hpp"
#include "support/netns_cloud.hpp"
#include "support/ns_loop.hpp"
#include "support/trusted_ca.hpp"
#include "zivara/cloud/connect/smart_connect.hpp"
#include "zivara/cloud/relay/relay_ticket_check.hpp"

namespace wevi_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using wevi_zivara::cloud::RaceResult;
using wevi_zivara::cloud::TransportPathKind;

inline constexpr const char* kRelayCloud = "240.0.0.1";
inline constexpr const char* kRelayKey = "relay-access-key-1";

class RelayNatRig {
  TempDir dir_;  // removed after the hosts that write into it

 public:
  explicit RelayNatRig(int hosts = 1)
      : net({.ctl_nat = {.random_ports = true}, .host_nat = {.random_ports = true}}), loop(net.ctl.name()) {
    use_test_pinned_hosts();
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
      env_.unset(name);
    build(hosts);
  }
  ~RelayNatRig() {
    if (cloud && cloud->started()) cloud->script({{"cmd", "relay_close_waiting"}});
  }

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // Host `i` as the mesh directory lists it: its LAN address, which the controller cannot reach.
  wevi_proto::cloud::MeshNodeSummary node(std::size_t i = 0) const {
    wevi_proto::cloud::MeshNodeSummary n;
    n.device_id = hosts[i]->host_id;
    n.display_name = "NAT host";
    n.os_platform = "linux";
    n.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
    n.public_key_hex = hosts[i]->key_hex;
    n.online = true;
    n.wrp_port = hosts[i]->port;
    n.lan_addrs = {std::string(nat::kHostLan) + ":" + std::to_string(hosts[i]->port)};
    return n;
  }

  wevi_zivara::cloud::SmartConnectInputs inputs(std::size_t target = 0) const {
    wevi_zivara::cloud::SmartConnectInputs in;
    in.security_pin = kFixturePin;
    in.controller_device_id = kControllerId;
    in.controller_device_name = "Relay Race Test";
    in.controller_os = "linux";
    in.target = node(target);
    in.cloud = &*client;
    in.access_token = "at-nat-relay-controller";
    without_hole_punching(in.env);
    return in;
  }

  // The user's self-hosted relay: this cloud's own relay, with the key it reports pinned.
  wevi_proto::cloud::SelfHostedRelayNode self_hosted(std::string pinned_key) const {
    wevi_proto::cloud::SelfHostedRelayNode r;
    r.id = "sh-" + std::string(32, 'a');
    r.name = "Own relay";
    r.ws_url = own_relay_base();
    r.access_token = kRelayKey;
    r.server_pubkey_hex = std::move(pinned_key);
    return r;
  }

  // The cloud's own relay, reached as the cloud is: "wss://<its address>".
  std::string own_relay_base() const {
    return "wss://" + cloud->base_url().substr(std::string_view("https://").size());
  }

  RaceResult race(wevi_zivara::cloud::SmartConnectInputs in) {
    return loop.run(wevi_zivara::cloud::smart_connect_mesh_node(std::move(in)));
  }
  // Closes a won session on the loop that made it.
  void drop(RaceResult& r) {
    loop.call([&] {
      if (r) r->first->disconnect();
      r = RaceResult(std::unexpect, std::string("dropped"));
    });
  }

 private:
  bool fail(std::string why) {
    why_ = std::move(why);
    return false;
  }

  bool build(int count) {
    if (!net.ok()) return fail("topology: " + net.why());
    if (!loop.ok()) return fail("cannot enter " + net.ctl.name());
    if (!net.wan.ip(std::string("addr add ") + kRelayCloud + "/32 dev wc")) return fail("address in wan");
    // A cloud on another machine is reached over https; the controller's loop and the hosts
    // trust its test authority through their system bundle.
    cloud = netns::in_netns(net.wan.name(), [] {
      return std::make_unique<CloudFixture>(std::vector<std::string>{}, kRelayCloud,
                                            test_authority_dir().path().string());
    });
    if (!cloud || !cloud->started()) return fail("the cloud fixture did not start in " + net.wan.name());
    if (!loop.call([&] { return trust_ca_in_this_thread(test_authority_file(), dir_.path()); }))
      return fail("the controller's loop does not trust the cloud");
    http.emplace(loop);
    client.emplace(wevi_zivara::cloud::CloudClient::create(cloud->base_url()));
    write_file(dir_.path() / "token", "at-nat-relay-host\n");
    for (int i = 0; i < count; ++i) {
      ChildHostOptions options;
      options.netns = net.host.name();
      options.extra_args = {"--cloud-base", cloud->base_url(), "--cloud-token-file", dir_.file("token")};
      auto h = std::make_unique<ChildHost>(dir_.path() / std::to_string(i), HOST_FIXTURE_PATH, std::move(options));
      int started = 0;
      std::thread([&] {
        if (trust_ca_in_this_thread(test_authority_file(), dir_.path())) started = h->start();
      }).join();
      if (started == 0) return fail("host: " + h->describe());
      const auto conn = cloud->wait_signal_open(static_cast<std::size_t>(i) + 1);
      if (!conn || !cloud->wait_signal_messages(conn->conn, "register_device", 1))
        return fail("the host did not register: " + h->describe());
      signal_conns.push_back(conn->conn);
      hosts.push_back(std::move(h));
    }
    return true;
  }
  ScopedEnv env_;

 public:
  nat::TwoNatTopology net;
  netns::NsLoop loop;
  std::unique_ptr<CloudFixture> cloud;
  std::optional<netns::ProcessHttpInNamespace> http;
  std::optional<wevi_zivara::cloud::CloudClient> client;
  std::vector<std::unique_ptr<ChildHost>> hosts;
  std::vector<int> signal_conns;

 private:
  std::string why_;
};

const std::string kRelayPubkey(64, 'b');

TEST(RelayRace, WithoutADirectPathTheRelayCarriesTheSession) {
  WEVI_REQUIRE_NAT_TOPOLOGY();
  RelayNatRig rig;
  ASSERT_TRUE(rig.ok()) << rig.why();
  ASSERT_TRUE(
      rig.cloud->script({{"cmd", "self_hosted"}, {"access_key", kRelayKey}, {"node_pubkey_hex", kRelayPubkey}}));
  const auto own_relay = rig.self_hosted(std::string(64, 'B'));  // pinned in upper case
  const struct {
    const char* name;
    const wevi_proto::cloud::SelfHostedRelayNode* self_hosted;
    TransportPathKind want;
    std::size_t session_requests;
  } cases[] = {
      {"official relay, through a relay session", nullptr, TransportPathKind::OfficialRelay, 1},
      {"self-hosted relay, its key as pinned", &own_relay, TransportPathKind::SelfHostedRelay, 0},
  };
  for (const auto& c : cases) {
    const std::size_t before = rig.cloud->requests_for(kSessionPath).size();
    auto in = rig.inputs();
    in.self_hosted_relay = c.self_hosted;
    auto r = rig.race(std::move(in));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
    EXPECT_EQ(r->second, c.want) << c.name;
    EXPECT_EQ(r->first->identity.host_id, rig.hosts[0]->host_id) << c.name;
    EXPECT_TRUE(r->first->identity.via_relay) << c.name;
    EXPECT_EQ(rig.cloud->requests_for(kSessionPath).size() - before, c.session_requests) << c.name;
    rig.drop(r);
  }
}

TEST(RelayRace, CloudFaultsEndTheRaceWithTheirOwnTextsOrOnlySlowIt) {
  WEVI_REQUIRE_NAT_TOPOLOGY();
  RelayNatRig rig;
  ASSERT_TRUE(rig.ok()) << rig.why();
  const json blocked_ticket = ticket_json("s-internal", "ws://10.0.0.5:17690/v1/relay/s-internal", "n1");
  const auto node_ticket = [&](const std::string& node) {
    auto t = blocked_ticket;
    t["relay_node_id"] = node;
    return t;
  };
  // A relay beside the cloud that no certificate of the cloud names (in the test's namespace,
  // nothing listens there).
  const auto uncertified_ticket = [&](const std::string& node) {
    return ticket_json("s-uncertified", std::string("ws://") + kRelayCloud + ":9/v1/relay/s-uncertified", node);
  };
  const struct {
    const char* name;
    std::vector<json> replies;         // scripted replies of the session route, in order
    std::optional<std::string> error;  // none: an official relay session
    std::vector<json> exclusions;      // `exclude_node_ids` of each request (null: left out)
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"busy twice, then a ticket",
       {{{"status", 503}, {"json", {{"error", "busy"}}}}, {{"status", 503}, {"json", {{"error", "busy"}}}}},
       std::nullopt,
       {nullptr, nullptr, nullptr},
       2250ms},
      {"a server error",
       {{{"status", 500}, {"json", {{"error", "database unavailable"}}}}},
       "open relay session rejected (500 Internal Server Error): database unavailable",
       {nullptr},
       0ms},
      {"relays on private addresses are excluded one by one",
       {{{"json", node_ticket("n1")}}, {{"json", node_ticket("n2")}}, {{"json", node_ticket("n3")}}},
       std::string(wevi_zivara::cloud::relay_fallback_text::kBlockedTarget),
       {nullptr, json::array({"n1"}), json::array({"n1", "n2"})},
       0ms},
      {"relays without a certificate of the cloud are excluded one by one, never dialled",
       {{{"json", uncertified_ticket("n4")}},
        {{"json", uncertified_ticket("n5")}},
        {{"json", uncertified_ticket("n6")}}},
       "official relay node n6" + std::string(wevi_zivara::cloud::relay_check_text::kRefusedBeforeDialling) +
           std::string(wevi_zivara::cloud::relay_check_text::kNoCertificate),
       {nullptr, json::array({"n4"}), json::array({"n4", "n5"})},
       0ms},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(rig.cloud->script({{"cmd", "clear"}}));
    for (auto reply : c.replies) {
      reply["method"] = "POST";
      reply["times"] = 1;
      ASSERT_TRUE(rig.cloud->reply(kSessionPath, reply)) << c.name;
    }
    const std::size_t before = rig.cloud->requests_for(kSessionPath).size();
    const auto start = std::chrono::steady_clock::now();
    auto r = rig.race(rig.inputs());
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(r->second, TransportPathKind::OfficialRelay) << c.name;
      EXPECT_GE(took, c.at_least) << c.name;
    }
    const auto asked = bodies(*rig.cloud, kSessionPath);
    ASSERT_EQ(asked.size() - before, c.exclusions.size()) << c.name;
    for (std::size_t i = 0; i < c.exclusions.size(); ++i)
      EXPECT_EQ(asked[before + i].value("exclude_node_ids", json()), c.exclusions[i]) << c.name << " request " << i;
    rig.drop(r);
  }

  // A cloud that is gone: the session request's own failure.
  rig.cloud.reset();
  auto r = rig.race(rig.inputs());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("open relay session failed: ")) << r.error();
}

TEST(RelayRace, AWrongRelayKeyOrAnotherHostInTheRoomEndsTheRace) {
  WEVI_REQUIRE_NAT_TOPOLOGY();
  RelayNatRig rig(2);
  ASSERT_TRUE(rig.ok()) << rig.why();
  ASSERT_TRUE(
      rig.cloud->script({{"cmd", "self_hosted"}, {"access_key", kRelayKey}, {"node_pubkey_hex", kRelayPubkey}}));

  // Not signed in: the self-hosted relay is the only path, and its key is not the one pinned.
  const auto own_relay = rig.self_hosted(std::string(64, 'c'));
  auto in = rig.inputs();
  in.access_token.reset();
  in.self_hosted_relay = &own_relay;
  auto r = rig.race(std::move(in));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "self-hosted relay public key mismatch (expected " + std::string(64, 'c') + ", got " + kRelayPubkey + ")");

  // The ticket's room is answered by the second host.
  const std::string sid = "s-other-host";
  ASSERT_TRUE(rig.cloud->signal_send({{"conn", rig.signal_conns[1]},
                                      {"json",
                                       {{"type", "relay_open"},
                                        {"payload",
                                         {{"session_id", sid},
                                          {"host_device_id", rig.hosts[1]->host_id},
                                          {"relay_ws_url", rig.own_relay_base() + "/v1/relay/" + sid},
                                          {"host_token", "ht-other"},
                                          {"is_self_hosted", false}}}}}}));
  bool host_waits = false;
  for (const auto& e : rig.cloud->wait_relay_event("relay_waiting", "/v1/relay/" + sid))
    host_waits = host_waits || e.value("role", "") == "host";
  ASSERT_TRUE(host_waits) << rig.hosts[1]->describe();
  ASSERT_TRUE(rig.cloud->reply(
      kSessionPath,
      {{"method", "POST"}, {"times", 1}, {"json", ticket_json(sid, rig.own_relay_base() + "/v1/relay/" + sid, "n1")}}));
  r = rig.race(rig.inputs(0));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("HOST_IDENTITY_MISMATCH"), std::string::npos) << r.error();
  // Final for the whole race: no other node was asked for.
  EXPECT_EQ(rig.cloud->requests_for(kSessionPath).size(), 1u);
}

// A direct path that answers only when the test lets it: a listener on 127.0.0.1 that holds
// each connection it accepts until released, then joins it to our host's port.
class HeldDirectPath {
 public:
  explicit HeldDirectPath(std::uint16_t host_port) : host_port_(host_port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldDirectPath() {
    release(true);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  void release(bool stop = false) {
    std::lock_guard lock(mutex_);
    released_ = true;
    stop_ = stop_ || stop;
    cv_.notify_all();
  }

 private:
  void serve() {
    while (!stopping()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int in = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return released_; });
      }
      pump(in);
      ::close(in);
    }
  }
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stop_;
  }
  // Both ways until either side closes or the path goes.
  void pump(int in) {
    const int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(host_port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char buf[16384];
      while (!stopping()) {
        pollfd p[2] = {{in, POLLIN, 0}, {out, POLLIN, 0}};
        if (::poll(p, 2, 50) < 0) break;
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          const auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
          closed = n <= 0 || ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
        }
        if (closed) break;
      }
    }
    ::close(out);
  }

  std::uint16_t host_port_, port_ = 0;
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool released_ = false, stop_ = false;
  std::thread thread_;
};

// The relay answers first; a direct path that answers inside the tie-break window still
// takes the session, and the relay's connection is closed.
TEST(RelayRaceTieBreak, ADirectPathThatAnswersSoonAfterTheRelayTakesTheSession) {
  RelayStageRig rig;
  ASSERT_TRUE(rig.ok()) << rig.why();
  HeldDirectPath direct(rig.host->port);
  ASSERT_NE(direct.port(), 0);
  const std::string sid = "s-tie";
  ASSERT_TRUE(rig.cloud.reply(
      kSessionPath, {{"method", "POST"}, {"times", 1}, {"json", ticket_json(sid, rig.relay_url(sid), "n1")}}));
  ASSERT_TRUE(rig.cloud.signal_send({{"json",
                                      {{"type", "relay_open"},
                                       {"payload",
                                        {{"session_id", sid},
                                         {"host_device_id", rig.host->host_id},
                                         {"relay_ws_url", rig.relay_url(sid)},
                                         {"host_token", "ht-tie"},
                                         {"is_self_hosted", false}}}}}}));

  wevi_zivara::cloud::SmartConnectInputs in;
  in.security_pin = kFixturePin;
  in.controller_device_id = kControllerId;
  in.controller_device_name = "Tie-break Test";
  in.controller_os = "linux";
  in.target.device_id = rig.host->host_id;
  in.target.public_key_hex = rig.host->key_hex;
  in.target.wrp_port = rig.host->port;
  in.target.lan_addrs = {"127.0.0.1:" + std::to_string(direct.port())};
  in.cloud = &*rig.client;
  in.access_token = "at-tie-break";
  // Probes and the window long enough for a held path on a busy machine.
  without_hole_punching(in.env);
  without_lan_broadcasts(in.env);
  auto local_net = in.env.local_net;
  in.env.local_net = [local_net](const wevi_zivara::cloud::CloudClient* c) {
    auto v = local_net(c);
    v.profile.lan_probe_timeout_ms = 30000;
    v.profile.relay_p2p_tiebreak_ms = 30000;
    return v;
  };
  auto done =
      asio::co_spawn(rig.loop.io(), wevi_zivara::cloud::smart_connect_mesh_node(std::move(in)), asio::use_future);
  // The relay's session is up before the direct path may answer.
  ASSERT_TRUE(rig.host->peer().wait_output("controller connected")) << rig.host->describe();
  direct.release();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  auto r = done.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->second, TransportPathKind::DirectP2p);
  EXPECT_FALSE(r->first->identity.via_relay);
  EXPECT_FALSE(rig.cloud.wait_relay_event("relay_closed", "/v1/relay/" + sid).empty());
  rig.loop.call([&] {
    r->first->disconnect();
    r = RaceResult(std::unexpect, std::string("dropped"));
  });
}

}  // namespace
}  // namespace wevi_test
