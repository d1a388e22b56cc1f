// The punch-hole address exchange against the test cloud: the one-off signaling connection
// (what it sends, which answer counts, how it ends), the cooldown in front of it, and the
// live connection of our mesh agent that is asked first.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>

#include "punch_test_support.hpp"
#include "support/host_stage.hpp"
#include "support/peers.hpp"
#include "zivara/cloud/agent/signal_broker.hpp"
#include "zivara/cloud/connect/punch_exchange.hpp"
#include "zivara/cloud_agent/agent_fixture.hpp"

namespace wevi_test {
namespace {

using nlohmann::json;
using wevi_zivara::cloud::request_punch_hole_addrs;
using Addrs = std::vector<std::string>;
using Answer = std::expected<Addrs, std::string>;

std::string shown(const Answer& a) { return a ? "addrs " + json(*a).dump() : "error " + a.error(); }

const Addrs kMine{"udp://203.0.113.7:40000", "203.0.113.7:40000"};

TEST(PunchAnswerReader, OnlyThisSessionsReadyOrAnErrorEndsTheWait) {
  const std::string sid = "5f0c2a8e-1d2b-4c3d-8e4f-a1b2c3d4e5f6";
  const auto ready = [](const std::string& s, const json& addrs) {
    return envelope("punch_hole_ready", {{"target_device_id", "dev-ctl"}, {"session_id", s}, {"host_addrs", addrs}})
        .dump();
  };
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> want;  // shown(); none: skipped
  } cases[] = {
      {"this session's answer", ready(sid, {"udp://198.51.100.2:6000", "[2001:db8::2]:1"}),
       "addrs [\"udp://198.51.100.2:6000\",\"[2001:db8::2]:1\"]"},
      {"an empty answer", ready(sid, json::array()), "addrs []"},
      {"another session's answer", ready("other", {"udp://198.51.100.2:6000"}), std::nullopt},
      {"a refusal", envelope("error", {{"code", "x"}, {"message", "target device offline"}}).dump(),
       "error target device offline"},
      {"a heartbeat answer", envelope("heartbeat_ack", {{"server_time_ms", 1}}).dump(), std::nullopt},
      {"an answer without its addresses", envelope("punch_hole_ready", {{"session_id", sid}}).dump(), std::nullopt},
      {"not JSON", "{\"type\":", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = wevi_zivara::cloud::read_punch_answer(c.text, sid);
    EXPECT_EQ(got ? std::optional<std::string>(shown(*got)) : std::nullopt, c.want) << c.what;
  }
}

class PunchExchange : public PunchCloudTest {
 protected:
  Answer ask(const std::string& target, const std::string& base = "") {
    return run(request_punch_hole_addrs(client(base.empty() ? cloud.base_url() : base), token, "dev-ctl", target, kMine,
                                        punch_env()));
  }
  bool punch(json script) {
    script["cmd"] = "punch";
    return cloud.script(script);
  }
  // How many signaling connections the cloud has seen so far.
  std::size_t connections() {
    cloud.sync();
    std::size_t n = 0;
    while (cloud.wait_signal_open(n + 1, std::chrono::milliseconds(0))) ++n;
    return n;
  }
};

TEST_F(PunchExchange, TheFreshConnectionAuthenticatesAsksOnceAndTakesTheAnswer) {
  ASSERT_TRUE(punch({{"answer", {"udp://198.51.100.2:6000", "198.51.100.2:17582"}},
                     {"preface", envelope("heartbeat_ack", {{"server_time_ms", 1}})}}));
  const auto got = ask("  dev-host \t");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (Addrs{"udp://198.51.100.2:6000", "198.51.100.2:17582"})) << "the heartbeat_ack is skipped";

  const auto conn = cloud.wait_signal_open();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(cloud.wait_signal_frames(conn->conn, "close", 1)) << "the connection ends with a Close";
  const auto frames = cloud.signal_frames(conn->conn);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_TRUE(frames[0].value("masked", false));
  const auto auth = json::parse(frames[0].value("data", ""));
  EXPECT_EQ(auth["type"], "authenticate_session");
  EXPECT_EQ(auth["payload"]["access_token"], token);
  EXPECT_EQ(auth["payload"]["controller_device_id"], "dev-ctl");
  const auto req = json::parse(frames[1].value("data", ""));
  EXPECT_EQ(req["type"], "punch_hole_request");
  EXPECT_EQ(req["payload"]["target_device_id"], "dev-host") << "the target is trimmed";
  EXPECT_EQ(req["payload"]["controller_addrs"], json(kMine));
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(req["payload"]["session_id"].get<std::string>(), uuid_v4)) << req.dump();
  EXPECT_EQ(frames.back().value("op", ""), "close");
}

TEST_F(PunchExchange, OnlyTheAnswerOfThisRequestsSessionCounts) {
  ASSERT_TRUE(punch({{"answer", {"udp://198.51.100.3:6001"}}, {"foreign", {"udp://198.51.100.66:9"}}}));
  const auto got = ask("dev-host");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, Addrs{"udp://198.51.100.3:6001"}) << "another session's punch_hole_ready was taken";
}

TEST_F(PunchExchange, TheOneOffConnectionReadsAtMost64KiBForItsAnswer) {
  const json big = envelope("heartbeat_ack", {{"server_time_ms", 1}, {"pad", std::string(64 * 1024, 'x')}});
  ASSERT_TRUE(punch({{"answer", {"udp://198.51.100.2:6000"}}, {"preface", big}}));
  EXPECT_EQ(shown(ask("dev-host")), shown(Addrs{})) << "an answer behind 64 KiB of other frames is not read";
  ASSERT_TRUE(
      punch({{"answer", {"udp://198.51.100.2:6000"}},
             {"preface", envelope("heartbeat_ack", {{"server_time_ms", 1}, {"pad", std::string(60000, 'x')}})}}));
  EXPECT_EQ(shown(ask("dev-other")), shown(Addrs{"udp://198.51.100.2:6000"}));
}

TEST_F(PunchExchange, EachWayTheCloudEndsTheWaitGivesItsResultAndTheCooldownReplaysTheList) {
  const struct {
    const char* what;
    json script;
    Answer want;
    Addrs replayed;  // what a second call within 8 s gets, without asking
  } cases[] = {
      {"an error message",
       {{"error", "punch refused for this device"}},
       std::unexpected(std::string("punch refused for this device")),
       {}},
      {"no host registered", json::object(), std::unexpected(std::string("target device offline")), {}},
      {"the connection closed unanswered", {{"close", true}}, Addrs{}, {}},
      {"silence", {{"silent", true}}, Addrs{}, {}},
      {"an answer",
       {{"answer", {"udp://198.51.100.4:6002"}}},
       Addrs{"udp://198.51.100.4:6002"},
       {"udp://198.51.100.4:6002"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = "dev-case-" + std::to_string(++n);
    ASSERT_TRUE(punch(c.script));
    const auto before = connections();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(shown(ask(target)), shown(c.want));
    if (c.script.contains("silent")) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, wevi_zivara::cloud::kPunchFreshWait);
    }
    EXPECT_EQ(connections(), before + 1);
    EXPECT_EQ(shown(ask(target)), shown(c.replayed));
    EXPECT_EQ(connections(), before + 1) << "within 8 s the cloud is not asked again";
    ASSERT_TRUE(punch({{"answer", {"udp://198.51.100.5:1"}}}));
    clock.advance(wevi_zivara::cloud::PunchHoleCooldown::kWindow);
    EXPECT_EQ(shown(ask(target)), shown(Addrs{"udp://198.51.100.5:1"})) << "8 s later it is";
  }
}

TEST_F(PunchExchange, ACallWhileTheFirstIsUnansweredGetsAnEmptyListAndANewNetworkAsksAgain) {
  ASSERT_TRUE(punch({{"answer", {"udp://198.51.100.2:6000"}}, {"delay_ms", 300}}));
  auto first = std::async(std::launch::async, [&] { return ask("dev-host"); });
  ASSERT_TRUE(cloud.wait_signal_messages(1, "punch_hole_request", 1));
  EXPECT_EQ(ask("dev-host"), Addrs{}) << "the cooldown holds no answer yet";
  EXPECT_EQ(first.get(), Addrs{"udp://198.51.100.2:6000"});
  EXPECT_EQ(connections(), 1u);
  EXPECT_EQ(ask("dev-host"), Addrs{"udp://198.51.100.2:6000"}) << "the recorded answer";

  lan = one_lan_address({192, 168, 8, 20});
  ASSERT_TRUE(punch({{"answer", {"udp://198.51.100.9:1"}}}));
  EXPECT_EQ(ask("dev-host"), Addrs{"udp://198.51.100.9:1"}) << "a changed LAN address sends a new request";
  EXPECT_EQ(connections(), 2u);
}

TEST_F(PunchExchange, ABlankTargetAndAnUnreachableCloudNeedNoAnswer) {
  EXPECT_EQ(ask(" \t "), Addrs{});
  EXPECT_EQ(connections(), 0u) << "nothing is sent for a blank target";
  const auto refused = ask("dev-host", cloud.refused_base_url());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("signal connect failed: ")) << refused.error();
}

// Our mesh agent holds the live connection; the exchange asks through it first.
class PunchViaAgent : public AgentTest {
 protected:
  PunchViaAgent() { unset_proxies(proxies_); }
  Answer ask(const std::string& target) {
    wevi_zivara::cloud::PunchEnv e;
    e.clock = &clock;
    e.preflight = &preflight;
    e.cooldown = &cooldown;
    e.os = one_lan_address({192, 168, 7, 20});
    return run_on(runtime, request_punch_hole_addrs(wevi_zivara::cloud::CloudClient(cloud.base_url(), http_, http_),
                                                    token, "dev-ctl", target, kMine, e));
  }
  bool punch(json script) {
    script["cmd"] = "punch";
    return cloud.script(script);
  }
  std::vector<std::string> session_ids(int conn) {
    cloud.sync();
    std::vector<std::string> out;
    for (const auto& m : cloud.signal_messages(conn, "punch_hole_request"))
      out.push_back(m["payload"]["session_id"].get<std::string>());
    return out;
  }

  ScopedEnv proxies_;
  wevi_zivara::cloud::HttpClient http_ = no_proxy_http_client();
  PunchProfile profile;
  wevi_zivara::preflight::Preflight preflight{punch_preflight_env(clock, &profile)};
  wevi_zivara::cloud::PunchHoleCooldown cooldown;
  wevi_zivara::rt::Runtime runtime{2};
};

TEST_F(PunchViaAgent, TheLiveConnectionAnswersWithoutAConnectionOfItsOwn) {
  start();
  const int live = registered_conn().conn;
  ASSERT_TRUE(punch({{"answer", {"udp://198.51.100.2:6000"}}}));
  EXPECT_EQ(ask("dev-host"), Addrs{"udp://198.51.100.2:6000"});
  EXPECT_EQ(session_ids(live).size(), 1u);
  EXPECT_FALSE(cloud.wait_signal_open(2, std::chrono::milliseconds(0))) << "no second connection";
}

TEST_F(PunchViaAgent, ALiveConnectionTooSlowToAnswerGivesWayToAFreshOneWithTheSameSession) {
  start();
  const int live = registered_conn().conn;
  ASSERT_TRUE(punch({{"answer", {"udp://198.51.100.2:6000"}}, {"delay_ms", 600}}));
  ASSERT_TRUE(punch({{"answer", {"udp://198.51.100.3:6001"}}}));
  EXPECT_EQ(ask("dev-host"), Addrs{"udp://198.51.100.3:6001"}) << "the late answer is not used";
  const auto fresh = cloud.wait_signal_open(2);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(session_ids(live).size(), 1u);
  ASSERT_EQ(session_ids(fresh->conn).size(), 1u);
  EXPECT_EQ(session_ids(live)[0], session_ids(fresh->conn)[0]);
}

TEST_F(PunchViaAgent, OurRegisteredHostsAnswerComesBackOverTheLiveConnection) {
  HostStage stage;
  ASSERT_TRUE(stage.x) << "Xvfb did not start: " << wevi_test::Xvfb::why();
  const auto token_path = stage.tmp.path() / "token";
  std::ofstream(token_path) << random_token();
  Peer host({HOST_FIXTURE_PATH, "--port", "0", "--no-lan-discovery", "--no-port-mapping", "--cloud-base",
             cloud.base_url(), "--cloud-token-file", token_path.string()});
  ASSERT_TRUE(host.wait_line("listening on ")) << host.describe();
  const auto host_conn = cloud.wait_signal_open();
  ASSERT_TRUE(host_conn && cloud.wait_signal_messages(host_conn->conn, "register_device", 1)) << host.describe();
  const auto device =
      cloud.signal_messages(host_conn->conn, "register_device")[0]["payload"]["registration"].value("device_id", "");
  start();
  const int live = registered_conn(2).conn;

  ASSERT_TRUE(punch({{"add_host_addrs", {"udp://198.51.100.30:6000"}}}));
  const auto got = ask(device);
  ASSERT_TRUE(got) << got.error() << host.describe();
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->back(), "udp://198.51.100.30:6000");
  ASSERT_TRUE(cloud.wait_signal_messages(host_conn->conn, "punch_hole_ready", 1)) << host.describe();
  const auto ready = cloud.signal_messages(host_conn->conn, "punch_hole_ready")[0]["payload"];
  EXPECT_EQ(ready["session_id"], session_ids(live).at(0))
      << "the host answered the request sent on the live connection";
  Addrs from_host = ready["host_addrs"].get<Addrs>();
  from_host.push_back("udp://198.51.100.30:6000");
  EXPECT_EQ(*got, from_host);
  EXPECT_FALSE(cloud.wait_signal_open(3, std::chrono::milliseconds(0))) << "no connection of the exchange's own";
}

}  // namespace
}  // namespace wevi_test
