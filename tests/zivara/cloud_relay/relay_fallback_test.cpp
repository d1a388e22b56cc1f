// The race's relay stage on loopback: our controller asks the test cloud for relay sessions
// and reaches our host (host_fixture, registered with that cloud) through the cloud's relay;
// what it asks, when it fails over to another node, when it stops, and what it leaves behind.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "relay_stage_support.hpp"
#include "zivara/cloud/relay/relay_session.hpp"
#include "zivara/ws/relay.hpp"

namespace wevi_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using wevi_zivara::cloud::RelayFallbackEnv;
using wevi_zivara::cloud::StageResult;
using wevi_zivara::cloud::TransportPathKind;
namespace text = wevi_zivara::cloud::relay_fallback_text;

// The controller's session legs that dialled the cloud's relay (its media lanes left out), by path.
std::vector<std::string> controller_dials(CloudFixture& cloud) {
  std::vector<std::string> out;
  for (const auto& r : cloud.requests_for())
    if (r.value("path", "").starts_with("/v1/relay/rs-") && r.value("path", "").find("__") == std::string::npos &&
        r.value("query", "").starts_with("role=controller"))
      out.push_back(r.value("path", ""));
  return out;
}

class RelayStage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.ok()) << rig.why(); }
  RelayStageRig rig;
};

TEST_F(RelayStage, AnOfficialRelaySessionReachesOurHostAndReportsItsBytesAsController) {
  RelayFallbackEnv env;
  env.receipt_period = 200ms;
  auto r = rig.run(rig.inputs(), env);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->kind, TransportPathKind::OfficialRelay);
  EXPECT_EQ(r->guard.host_id(), rig.host->host_id);

  const auto asked = bodies(rig.cloud, kSessionPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["target_device_id"], rig.host->host_id);
  EXPECT_EQ(asked[0]["controller_device_id"], kControllerId);
  EXPECT_FALSE(asked[0].contains("preferred_relay_node_id")) << asked[0].dump();
  EXPECT_FALSE(asked[0].contains("exclude_node_ids")) << asked[0].dump();

  const auto dials = controller_dials(rig.cloud);
  ASSERT_EQ(dials.size(), 1u);
  const std::string sid = dials[0].substr(std::string("/v1/relay/").size());
  // While the session runs its meter stays; the reporter removes it once the session is over.
  EXPECT_NE(wevi_zivara::ws::lookup_relay_byte_meter(sid, "controller"), nullptr);
  drop_on(rig.loop, r);
  const auto closing = [&] {
    for (const auto& b : bodies(rig.cloud, kReceiptPath))
      if (b.value("session_id", "") == sid && b.value("role", "") == "controller" && b.value("closed", false))
        return b.value("tx_bytes", 0) > 0 && b.value("rx_bytes", 0) > 0;
    return false;
  };
  EXPECT_TRUE(wait_until(closing, 30s));
  EXPECT_TRUE(wait_until([&] { return wevi_zivara::ws::lookup_relay_byte_meter(sid, "controller") == nullptr; }));
  EXPECT_TRUE(rig.warnings().empty());
}

TEST_F(RelayStage, NothingIsAskedWhenThereIsNothingToTry) {
  const struct {
    const char* name;
    std::string controller;
    std::optional<std::string> token;
    std::string_view want;
  } cases[] = {
      {"the host itself, blanks aside", " " + rig.host->host_id + " ", "at-x", wevi_zivara::cloud::kSelfConnection},
      {"no token", kControllerId, std::nullopt, text::kNothingToTry},
      {"a blank token", kControllerId, " \t", text::kNothingToTry},
  };
  for (const auto& c : cases) {
    auto in = rig.inputs();
    in.controller_device_id = c.controller;
    in.access_token = c.token;
    auto r = rig.run(in);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  // No session request, and not even the relay listing of a ranking (our host may list with its own token).
  EXPECT_TRUE(rig.cloud.requests_for(kSessionPath).empty());
  for (const auto& req : rig.cloud.requests_for()) EXPECT_NE(req["headers"].value("authorization", ""), "Bearer at-x");
}

TEST_F(RelayStage, TheRankingSentWithTheRequestLeavesOutARelayWhoseCertificateDoesNotVerify) {
  ASSERT_TRUE(rig.cloud.script({{"cmd", "relay_node"}, {"host", "127.0.0.31"}, {"bad_signature", true}}));
  ASSERT_TRUE(rig.cloud.script({{"cmd", "relay_node"}, {"host", "127.0.0.32"}}));
  // Stores of this test's own: the listing's key is the one certificates are checked against.
  // The fallback leaves the round-trip warm-up it started running in the background, where it
  // uses them after the test: like the process-wide stores they live as long as the process.
  static auto& certs = *new wevi_zivara::cloud::OfficialRelayCertCache;
  static auto& table = *new wevi_zivara::cloud::RelayRttTableCache;
  static auto& pinned = *new std::optional<std::string>;
  RelayFallbackEnv env;
  env.measure.certs.certs = &certs;
  env.measure.certs.key_pin = {[&] { return pinned; }, [&](std::string_view k) { pinned = std::string(k); }};
  env.measure.table = &table;
  auto r = rig.run(rig.inputs(), env);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto asked = bodies(rig.cloud, kSessionPath);
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_TRUE(asked[0].contains("node_rtts")) << asked[0].dump();
  ASSERT_EQ(asked[0]["node_rtts"].size(), 1u) << asked[0].dump();
  EXPECT_EQ(asked[0]["node_rtts"][0]["node_id"], "node-127.0.0.32");
  drop_on(rig.loop, r);
  ASSERT_TRUE(rig.cloud.script({{"cmd", "relay_nodes_clear"}}));
}

TEST_F(RelayStage, AFreshRoundTripTableOfThisCloudIsSentAsItIsWithoutMeasuring) {
  wevi_zivara::cloud::RelayRttTableCache table;
  table.store(rig.client->base_url(), {{"n-far", 80}, {"n-near", 12}}, wevi_zivara::rt::system_clock().now());
  RelayFallbackEnv env;
  env.measure.table = &table;
  auto r = rig.run(rig.inputs(), env);
  ASSERT_TRUE(r.has_value()) << r.error();
  const auto asked = bodies(rig.cloud, kSessionPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["node_rtts"],
            json::parse(R"([{"node_id":"n-far","rtt_ms":80},{"node_id":"n-near","rtt_ms":12}])"));
  // No listing asked for with the controller's token (our host may list with its own).
  for (const auto& req : rig.cloud.requests_for("/v1/mesh/relay/nodes"))
    EXPECT_NE(req["headers"].value("authorization", ""), "Bearer at-relay-controller");
  drop_on(rig.loop, r);
}

TEST_F(RelayStage, AFailedNodeIsExcludedAndTheNextRequestPrefersTheFirstStandbyLeft) {
  // Two tickets whose relays refuse the connect; the second one's standby list names the node
  // that failed first.
  ASSERT_TRUE(rig.cloud.reply(
      kSessionPath,
      {{"method", "POST"}, {"times", 1}, {"json", ticket_json("s-a", rig.refused_relay_url("s-a"), "n-a", {"n-b"})}}));
  ASSERT_TRUE(rig.cloud.reply(
      kSessionPath, {{"method", "POST"},
                     {"times", 1},
                     {"json", ticket_json("s-b", rig.refused_relay_url("s-b"), "n-b", {"n-a", "n-c", "n-d"})}}));
  auto r = rig.run(rig.inputs());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->kind, TransportPathKind::OfficialRelay);

  const auto asked = bodies(rig.cloud, kSessionPath);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_FALSE(asked[0].contains("preferred_relay_node_id"));
  EXPECT_EQ(asked[1]["preferred_relay_node_id"], "n-b");
  EXPECT_EQ(asked[1]["exclude_node_ids"], json::array({"n-a"}));
  EXPECT_EQ(asked[2]["preferred_relay_node_id"], "n-c");
  EXPECT_EQ(asked[2]["exclude_node_ids"], json::array({"n-a", "n-b"}));
  // One warning per failed node, naming it, without the ticket's token.
  const auto w = rig.warnings();
  ASSERT_EQ(w.size(), 2u);
  for (std::size_t i = 0; i < w.size(); ++i) {
    EXPECT_NE(w[i].find("official relay node connect failed; failing over to next candidate"), std::string::npos);
    EXPECT_NE(w[i].find(i == 0 ? "node_id=n-a" : "node_id=n-b"), std::string::npos) << w[i];
    EXPECT_EQ(w[i].find("ct-secret-"), std::string::npos) << w[i];
  }
  drop_on(rig.loop, r);
}

TEST_F(RelayStage, FailedConnectsEndTheStageAsTheirTicketsAndThePreferenceAllow) {
  const struct {
    const char* name;
    std::optional<std::string> preferred;
    bool named_nodes;
    std::size_t requests;
  } cases[] = {
      {"a preferred node: one request", " n-pref ", true, 1},
      {"a blank preference counts as none: three", "  ", true, 3},
      {"a ticket without its node: the loop ends", std::nullopt, false, 1},
  };
  int round = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(rig.cloud.script({{"cmd", "clear"}}));
    const std::size_t before = bodies(rig.cloud, kSessionPath).size();
    for (int i = 0; i < 3; ++i) {
      const std::string sid = "s-" + std::to_string(round) + "-" + std::to_string(i);
      ASSERT_TRUE(rig.cloud.reply(
          kSessionPath,
          {{"method", "POST"},
           {"times", 1},
           {"json", ticket_json(sid, rig.refused_relay_url(sid),
                                c.named_nodes ? std::optional<std::string>("n" + std::to_string(i)) : std::nullopt)}}));
    }
    ++round;
    auto in = rig.inputs();
    in.preferred_official_relay_node_id = c.preferred;
    auto r = rig.run(in);
    ASSERT_FALSE(r.has_value()) << c.name;
    // The last connect's error, its relay token hidden.
    EXPECT_NE(r.error().find("failed to connect to ws://127.0.0.1:"), std::string::npos) << c.name << r.error();
    EXPECT_EQ(r.error().find("ct-secret-"), std::string::npos) << c.name << r.error();
    const auto asked = bodies(rig.cloud, kSessionPath);
    ASSERT_EQ(asked.size() - before, c.requests) << c.name;
    if (c.preferred && c.requests == 1) EXPECT_EQ(asked.back()["preferred_relay_node_id"], "n-pref") << c.name;
    if (c.requests == 3) EXPECT_EQ(asked.back()["exclude_node_ids"], json::array({"n0", "n1"})) << c.name;
    // A failed connect leaves no meter behind.
    for (std::size_t i = 0; i < c.requests; ++i)
      EXPECT_EQ(wevi_zivara::ws::lookup_relay_byte_meter("s-" + std::to_string(round - 1) + "-" + std::to_string(i),
                                                         "controller"),
                nullptr)
          << c.name;
  }
}

TEST_F(RelayStage, ARefusedSessionRequestOrAFinalHostRefusalEndsTheStageAtOnce) {
  // A cloud error is not retried on another node.
  ASSERT_TRUE(rig.cloud.reply(kSessionPath, {{"method", "POST"}, {"status", 500}, {"json", {{"error", "boom"}}}}));
  auto r = rig.run(rig.inputs());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "open relay session rejected (500 Internal Server Error): boom");
  EXPECT_EQ(bodies(rig.cloud, kSessionPath).size(), 1u);

  // A wrong PIN: the host's answer would be the same on any relay.
  ASSERT_TRUE(rig.cloud.script({{"cmd", "clear"}}));
  ASSERT_TRUE(rig.cloud.script({{"cmd", "relay_session"}, {"relay_node_id", "n-real"}}));
  auto in = rig.inputs();
  in.security_pin = "000000";
  r = rig.run(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(wevi_zivara::cloud::is_terminal_host_auth_error(r.error())) << r.error();
  EXPECT_EQ(bodies(rig.cloud, kSessionPath).size(), 2u);
  EXPECT_TRUE(rig.warnings().empty());
}

TEST_F(RelayStage, DroppingTheStageDuringAConnectRemovesThatSessionsMeter) {
  // Nobody joins this session: the controller's leg waits at the relay.
  const std::string sid = "s-lonely";
  ASSERT_TRUE(rig.cloud.reply(
      kSessionPath, {{"method", "POST"}, {"times", 1}, {"json", ticket_json(sid, rig.relay_url(sid), "n1")}}));
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(rig.loop.io(), wevi_zivara::cloud::connect_via_relay_paths_probe(rig.inputs()),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  bool waiting = false;
  for (const auto& e : rig.cloud.wait_relay_event("relay_waiting", "/v1/relay/" + sid))
    waiting = waiting || e.value("role", "") == "controller";
  ASSERT_TRUE(waiting);
  EXPECT_NE(rig.loop.call([&] { return wevi_zivara::ws::lookup_relay_byte_meter(sid, "controller"); }), nullptr);
  rig.loop.call([&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  // Ended by the cancellation, or with an error the cancelled connect gave: never a session.
  try {
    EXPECT_FALSE(done.get().has_value());
  } catch (const std::system_error&) {
  }
  EXPECT_EQ(wevi_zivara::ws::lookup_relay_byte_meter(sid, "controller"), nullptr);
}

TEST_F(RelayStage, TheSelfHostedRelayGoesFirstAndFallsBackOnlyWhenAnotherRelayCouldHelp) {
  const auto own_relay = [&](std::string ws_url) {
    wevi_proto::cloud::SelfHostedRelayNode r;
    r.id = "sh-" + std::string(32, '1');
    r.name = "Own relay";
    r.ws_url = std::move(ws_url);
    r.access_token = "own-relay-key-1";
    return r;
  };
  // This cloud's relay serves as the self-hosted one; the other relay refuses every connect.
  const auto working = own_relay("ws://" + rig.cloud.base_url().substr(7));
  const auto refusing = own_relay("ws://" + rig.cloud.refused_base_url().substr(7));
  const struct {
    const char* name;
    const wevi_proto::cloud::SelfHostedRelayNode* relay;
    bool signed_in;
    const char* pin;
    std::optional<TransportPathKind> want;  // none: the self-hosted attempt's error
    std::size_t session_requests, warnings;
  } cases[] = {
      // (First: once a PIN was right, the host's reconnect ticket admits this controller.)
      {"the host refuses the PIN: final, though signed in", &working, true, "000000", std::nullopt, 0, 0},
      {"it carries the session", &working, true, kFixturePin, TransportPathKind::SelfHostedRelay, 0, 0},
      {"unreachable, signed in: the official relays take over", &refusing, true, kFixturePin,
       TransportPathKind::OfficialRelay, 1, 1},
      {"unreachable, not signed in: its error", &refusing, false, kFixturePin, std::nullopt, 0, 0},
  };
  for (const auto& c : cases) {
    const std::size_t before = bodies(rig.cloud, kSessionPath).size();
    auto in = rig.inputs();
    if (c.relay) in.self_hosted_relay = *c.relay;
    in.security_pin = c.pin;
    if (!c.signed_in) in.access_token.reset();
    auto r = rig.run(in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(r->kind, *c.want) << c.name;
      EXPECT_EQ(r->guard.host_id(), rig.host->host_id) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      if (c.relay == &refusing)
        EXPECT_NE(r.error().find("failed to connect to"), std::string::npos) << c.name << ": " << r.error();
      else
        EXPECT_TRUE(wevi_zivara::cloud::is_terminal_host_auth_error(r.error())) << c.name << ": " << r.error();
      EXPECT_EQ(r.error().find("own-relay-key-1"), std::string::npos) << c.name << ": " << r.error();
    }
    EXPECT_EQ(bodies(rig.cloud, kSessionPath).size() - before, c.session_requests) << c.name;
    const auto w = rig.warnings();
    ASSERT_EQ(w.size(), c.warnings) << c.name;
    for (const auto& line : w) {
      EXPECT_NE(line.find("self-hosted relay unavailable; falling back to Official Relay"), std::string::npos);
      EXPECT_EQ(line.find("own-relay-key-1"), std::string::npos) << line;
    }
    drop_on(rig.loop, r);
  }
}

// Only a cloud whose host is 127.0.0.1, localhost or [::1] runs on this machine: one on
// 127.0.0.10 keeps the address guard, so its relay (on a loopback address) is refused.
TEST(RelayStageGuard, ACloudOnAnotherLoopbackAddressKeepsTheAddressGuard) {
  RelayStageRig rig({"127.0.0.10"});
  ASSERT_TRUE(rig.ok()) << rig.why();
  ASSERT_TRUE(rig.cloud.script({{"cmd", "relay_session"}, {"relay_node_id", "n-10"}}));
  const auto other = wevi_zivara::cloud::CloudClient::create(rig.cloud.base_url_on("127.0.0.10"));
  auto in = rig.inputs();
  in.cloud = std::make_shared<const wevi_zivara::cloud::CloudClient>(other.clone());
  auto r = rig.run(in);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), text::kBlockedTarget);
  const auto asked = bodies(rig.cloud, kSessionPath);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_FALSE(asked[0].contains("exclude_node_ids"));
  EXPECT_EQ(asked[1]["exclude_node_ids"], json::array({"n-10"}));
  EXPECT_EQ(asked[2]["exclude_node_ids"], json::array({"n-10", "n-10"}));
  EXPECT_TRUE(controller_dials(rig.cloud).empty());
  const auto w = rig.warnings();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_NE(w[0].find("blocked internal SSRF relay target; failing over to next candidate"), std::string::npos);
  EXPECT_NE(w[0].find("node_id=n-10"), std::string::npos) << w[0];
}

}  // namespace
}  // namespace wevi_test
