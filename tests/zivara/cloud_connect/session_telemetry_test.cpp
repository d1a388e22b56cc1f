// Direct-path session telemetry against the test cloud's session log: which sessions are
// reported, the events of one session by the test's clock, and the peer kind of an endpoint.
#include <gtest/gtest.h>

#include <regex>

#include "punch_test_support.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/connect/session_telemetry.hpp"
#include "zivara/rt/queue.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_test {
namespace {

using nlohmann::json;
using wevi_proto::cloud::TransportPathKind;
namespace wc = wevi_zivara::cloud;
namespace cl = wevi_zivara::client;

constexpr const char* kLog = "/v1/mesh/session-log";

TEST(P2pPeerKind, TheEndpointTextGivesTheKindOfDirectPath) {
  const struct {
    const char* endpoint;
    const char* kind;
  } cases[] = {
      {"10.0.0.5:17580", "lan"},
      {"127.0.0.1:17580", "lan"},
      {"169.254.10.1:80", "lan"},
      {"udp://192.168.1.20:40000", "lan"},
      {"172.16.0.1:80", "lan"},
      {"udp://100.100.1.2:41641", "sdwan"},
      {"100.64.0.1:80", "sdwan"},
      {"100.127.255.1:80", "sdwan"},
      {"100.128.0.1:80", "wan_p2p"},
      {"[fe80::1]:17580", "ipv6"},
      {"[2001:db8::1]:17580", "ipv6"},
      {"[not an address", "ipv6"},
      {"udp://[2001:db8::1]:17580", "wan_p2p"},
      {"203.0.113.9:17580", "wan_p2p"},
      {"172.32.0.1:80", "wan_p2p"},
      {"UDP://10.0.0.5:1", "wan_p2p"},
      {"10.0.0.5", "wan_p2p"},
      {" 10.0.0.5:1", "wan_p2p"},
      {"10.0.0.5:65536", "wan_p2p"},
      {"udp://udp://10.0.0.5:1", "wan_p2p"},
      {"", "wan_p2p"},
  };
  for (const auto& c : cases) EXPECT_EQ(wc::classify_p2p_peer_kind(c.endpoint), c.kind) << "\"" << c.endpoint << "\"";
}

class P2pTelemetry : public PunchCloudTest {
 protected:
  // The task's clock: the test's, counting the task's reads of it.
  struct CountingClock final : wevi_zivara::rt::Clock {
    explicit CountingClock(const wevi_zivara::rt::Clock& c) : inner(c) {}
    wevi_zivara::rt::MonoTime now() const override {
      ++reads;
      return inner.now();
    }
    wevi_zivara::rt::WallTime wall_now() const override { return inner.wall_now(); }
    const wevi_zivara::rt::Clock& inner;
    mutable std::atomic<int> reads{0};
  };
  // Moves the clock once the task waits for its timer: it reads the clock on every 5 ms
  // pass, and the pass after a finished request has set the next tick.
  void advance_when_waiting(std::chrono::seconds d) {
    const int seen = task_clock.reads;
    EXPECT_TRUE(wait_until([&] { return task_clock.reads >= seen + 2; })) << "the task never waited";
    clock.advance(d);
  }
  // Our controller client of a session on `endpoint` (not connected to a host: the task reads
  // only its endpoint and its closed signal).
  std::shared_ptr<cl::WrpZivaraClient> session(const std::string& endpoint) {
    auto [packets, packets_rx] = wevi_zivara::rt::make_unbounded_queue<cl::OutboundItem>(runtime.executor());
    auto [requests, requests_rx] = wevi_zivara::rt::make_unbounded_queue<cl::OutboundItem>(runtime.executor());
    auto [shutdown, shutdown_rx] = wevi_zivara::rt::make_watch<bool>(false);
    cl::ClientIdentity id;
    id.endpoint_url = endpoint;
    return std::make_shared<cl::WrpZivaraClient>(id, std::vector<wevi_proto::ZivaraTargetSummary>{}, packets, requests,
                                                 std::move(shutdown), clock);
  }
  struct Call {
    bool with_cloud = true;
    std::optional<std::string> token;
    TransportPathKind kind = TransportPathKind::DirectP2p;
  };
  void spawn(const std::shared_ptr<cl::WrpZivaraClient>& client, Call c) {
    std::shared_ptr<const wc::CloudClient> cloud_client;
    if (c.with_cloud) cloud_client = std::make_shared<const wc::CloudClient>(client_for_log());
    wc::P2pTelemetryEnv env;
    env.clock = &task_clock;
    env.clock_poll = std::chrono::milliseconds(5);
    run([&]() -> asio::awaitable<void> {
      wc::maybe_spawn_p2p_session_telemetry(cloud_client, c.token, " dev-ctl ", "\tMy Desk PC ", "linux", " dev-host ",
                                            client, c.kind, env);
      co_return;
    }());
  }
  wc::CloudClient client_for_log() const { return client(); }
  // The bodies logged so far, waiting for at least `n`.
  std::vector<json> events(std::size_t n) {
    EXPECT_TRUE(cloud.wait_requests(kLog, n)) << "fewer than " << n << " session log requests";
    std::vector<json> out;
    for (const auto& r : cloud.requests_for(kLog)) out.push_back(json::parse(r.value("body", "{}")));
    return out;
  }
  static std::vector<std::pair<std::string, std::uint64_t>> timeline(const std::vector<json>& e) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (const auto& j : e) out.emplace_back(j.value("event", ""), j.value("durationSecs", 0u));
    return out;
  }
  using Timeline = std::vector<std::pair<std::string, std::uint64_t>>;
  CountingClock task_clock{clock};
};

TEST_F(P2pTelemetry, OnlyADirectSessionWithACloudAndATokenIsReportedAndEachGetsItsOwnId) {
  auto client = session("udp://100.100.1.2:41641");
  spawn(client, {true, token, TransportPathKind::OfficialRelay});
  spawn(client, {true, token, TransportPathKind::SelfHostedRelay});
  spawn(client, {false, token});
  spawn(client, {true, std::nullopt});
  spawn(client, {true, ""});
  spawn(client, {true, " \t\n"});
  spawn(client, {true, "  " + token + "\n"});
  spawn(client, {true, token});
  const auto e = events(2);
  client->disconnect();
  const auto all = events(4);
  EXPECT_EQ(all.size(), 4u) << "only the two qualifying sessions are reported";

  const auto reqs = cloud.requests_for(kLog);
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.value("method", ""), "POST");
    EXPECT_EQ(r["headers"].value("authorization", ""), "Bearer " + token) << "sent without the blanks around it";
  }
  const std::regex id("p2p-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto sid = e[0]["sessionId"].get<std::string>();
  EXPECT_TRUE(std::regex_match(sid, id)) << sid;
  EXPECT_NE(sid, e[1]["sessionId"].get<std::string>()) << "two sessions, two ids";
  EXPECT_EQ(reqs[0].value("body", ""), json({{"controllerDeviceId", "dev-ctl"},
                                             {"controllerDeviceName", "My Desk PC"},
                                             {"controllerOs", "linux"},
                                             {"durationSecs", 0},
                                             {"event", "start"},
                                             {"peerKind", "sdwan"},
                                             {"sessionId", sid},
                                             {"targetDeviceId", "dev-host"}})
                                           .dump())
      << "eight keys in this order";
}

TEST_F(P2pTelemetry, ASessionOf75SecondsSendsStartTwoHeartbeatsAndEnd) {
  // A refused start does not stop the heartbeats.
  ASSERT_TRUE(cloud.reply(kLog, {{"method", "POST"}, {"status", 500}, {"times", 1}}));
  auto client = session("10.0.0.5:17580");
  spawn(client, {true, token});
  events(1);
  advance_when_waiting(std::chrono::seconds(30));
  events(2);
  advance_when_waiting(std::chrono::seconds(30));
  events(3);
  advance_when_waiting(std::chrono::seconds(15));
  client->disconnect();
  const auto e = events(4);
  EXPECT_EQ(timeline(e), (Timeline{{"start", 0}, {"heartbeat", 30}, {"heartbeat", 60}, {"end", 75}}));
  for (const auto& j : e) {
    EXPECT_EQ(j["sessionId"], e[0]["sessionId"]);
    EXPECT_EQ(j["peerKind"], "lan");
  }
}

TEST_F(P2pTelemetry, TheEndComesWhenTheClientIsGoneClosedBeforeOrClosedDuringAHeartbeat) {
  {
    SCOPED_TRACE("dropped without disconnect");
    auto client = session("203.0.113.9:17580");
    spawn(client, {true, token});
    events(1);
    advance_when_waiting(std::chrono::seconds(5));
    client.reset();
    EXPECT_EQ(timeline(events(2)), (Timeline{{"start", 0}, {"end", 5}})) << "at once, no tick needed";
  }
  {
    SCOPED_TRACE("closed before the task was set up");
    auto client = session("203.0.113.9:17580");
    client->disconnect();
    spawn(client, {true, token});
    events(3);
    advance_when_waiting(std::chrono::seconds(30));
    const auto e = events(4);
    EXPECT_EQ(timeline({e[2], e[3]}), (Timeline{{"start", 0}, {"end", 30}})) << "the first tick ends it, no heartbeat";
  }
  {
    SCOPED_TRACE("closed while a heartbeat request runs");
    ASSERT_TRUE(cloud.reply(kLog, {{"method", "POST"}, {"times", 1}}));
    ASSERT_TRUE(cloud.reply(kLog, {{"method", "POST"}, {"delay_ms", 1500}, {"times", 1}}));
    auto client = session("203.0.113.9:17580");
    spawn(client, {true, token});
    events(5);
    advance_when_waiting(std::chrono::seconds(30));
    events(6);  // logged before its delayed reply
    client->disconnect();
    clock.advance(std::chrono::seconds(2));  // while the heartbeat's request runs
    const auto e = events(7);
    EXPECT_EQ(timeline({e[4], e[5], e[6]}), (Timeline{{"start", 0}, {"heartbeat", 30}, {"end", 32}}));
  }
}

}  // namespace
}  // namespace wevi_test
