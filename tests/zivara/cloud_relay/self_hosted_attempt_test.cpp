// The self-hosted step of the relay stage: the check of the relay's pinned key (and its
// 59 s memory), the bridge that asks the host into a fresh room over the signaling
// channel, and our controller reaching our host in the room.
#include "zivara/cloud/relay/self_hosted_attempt.hpp"

#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "proto/cloud/private_node.hpp"
#include "proto/unicode/utf8.hpp"
#include "proto/url/percent.hpp"
#include "relay_host_support.hpp"
#include "zivara/cloud/agent/signal_broker.hpp"
#include "zivara/cloud/relay/self_hosted_bridge.hpp"

namespace wevi_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using wevi_zivara::cloud::PubkeyCheckEnv;
using wevi_zivara::cloud::SelfHostedPubkeyCache;
using wevi_zivara::cloud::SelfHostedRelayNode;

const std::string kWhoami = "/v1/rendezvous/whoami";

TEST(SelfHostedCheckBase, TurnsTheRelayUrlIntoItsHttpForm) {
  const struct {
    const char *url, *base;
  } cases[] = {
      {" wss://relay.example:8443/ ", "https://relay.example:8443"},
      {"ws://10.0.0.9:17690//", "http://10.0.0.9:17690"},
      {"ws://relay.example/base/", "http://relay.example/base"},
      {"https://relay.example", "https://relay.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(wevi_zivara::cloud::self_hosted_check_base(c.url), c.base) << c.url;
}

TEST(RelaySessionUuid, IsAHyphenatedVersionFourUuid) {
  const std::string a = wevi_zivara::cloud::new_relay_session_uuid();
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-') << a;
  EXPECT_EQ(a[14], '4') << a;
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef-"), std::string::npos) << a;
  EXPECT_NE(a, wevi_zivara::cloud::new_relay_session_uuid());
}

class PinnedRelayKey : public CloudReportsTest {
 protected:
  SelfHostedRelayNode relay(std::optional<std::string> pinned, std::string key = "relay-key-1") const {
    SelfHostedRelayNode r;
    r.id = "sh-test";
    r.name = "Test relay";
    r.ws_url = "ws://127.0.0.1:" + std::to_string(cloud_.port()) + "/";
    r.access_token = " " + key + " ";
    r.server_pubkey_hex = std::move(pinned);
    return r;
  }
  std::expected<void, std::string> check(const SelfHostedRelayNode& r) {
    return run(wevi_zivara::cloud::verify_self_hosted_pubkey_if_pinned(r, PubkeyCheckEnv{http_, &cache}));
  }
  // Those of our controller: they carry the relay's key (a host's agent asks the same
  // test cloud for its address without one).
  std::size_t whoami_requests() {
    const auto reqs = cloud_.requests_for(kWhoami);
    return static_cast<std::size_t>(std::count_if(
        reqs.begin(), reqs.end(), [](const json& r) { return r["headers"].contains("x-wevi-relay-key"); }));
  }

  wevi_zivara::rt::ManualClock clock;
  SelfHostedPubkeyCache cache{clock};
  const std::string key = std::string(64, 'a');
};

TEST_F(PinnedRelayKey, RepliesDecideTheCheck) {
  const std::string lower = std::string(32, 'a') + std::string(32, 'b');
  const std::string upper = std::string(32, 'A') + std::string(32, 'B');
  const struct {
    const char* what;
    std::optional<std::string> pinned;
    std::optional<json> reply;  // scripted whoami reply; none: no request expected
    std::string error;          // "" for a pass; a prefix for texts the reader writes
  } cases[] = {
      {"no pinned key", std::nullopt, std::nullopt, ""},
      {"blank pinned key", "  ", std::nullopt, ""},
      {"same key, other case", " " + upper + " ", json{{"json", {{"node_pubkey_hex", lower}}}}, ""},
      {"server key when the node key is no text", lower,
       json{{"json", {{"node_pubkey_hex", 5}, {"server_pubkey_hex", " " + upper}}}}, ""},
      {"error status", lower, json{{"status", 500}, {"json", {{"node_pubkey_hex", lower}}}},
       "self-hosted relay pubkey check failed: HTTP 500 Internal Server Error"},
      {"no key reported", lower, json{{"json", json::object()}},
       "self-hosted relay public key mismatch (expected " + lower + ", got )"},
      {"other key", upper, json{{"json", {{"node_pubkey_hex", std::string(64, 'c')}}}},
       "self-hosted relay public key mismatch (expected " + lower + ", got " + std::string(64, 'c') + ")"},
      {"not JSON", lower, json{{"body", "nope"}}, "expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SelfHostedPubkeyCache fresh_cache(clock);
    const std::size_t before = cloud_.requests_for(kWhoami).size();
    if (c.reply) {
      json reply = *c.reply;
      reply["times"] = 1;
      ASSERT_TRUE(cloud_.reply(kWhoami, reply));
    }
    auto r = run(
        wevi_zivara::cloud::verify_self_hosted_pubkey_if_pinned(relay(c.pinned), PubkeyCheckEnv{http_, &fresh_cache}));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    const auto reqs = cloud_.requests_for(kWhoami);
    ASSERT_EQ(reqs.size() - before, c.reply ? 1u : 0u);
    // The trimmed access key goes in the header.
    if (c.reply) {
      EXPECT_EQ(reqs.back()["headers"].value("x-wevi-relay-key", ""), "relay-key-1");
    }
  }
}

TEST_F(PinnedRelayKey, APassedCheckIsRememberedFor59Seconds) {
  ASSERT_TRUE(cloud_.script({{"cmd", "self_hosted"}, {"node_pubkey_hex", key}}));
  ASSERT_TRUE(check(relay(key)));
  clock.advance(59s);
  ASSERT_TRUE(check(relay(key)));
  EXPECT_EQ(whoami_requests(), 1u);
  clock.advance(1s);
  ASSERT_TRUE(check(relay(key)));
  EXPECT_EQ(whoami_requests(), 2u);
  // Another pinned key is checked again, and a failed check is not remembered.
  const std::string other(64, 'd');
  EXPECT_FALSE(check(relay(other)));
  EXPECT_FALSE(check(relay(other)));
  EXPECT_EQ(whoami_requests(), 4u);
}

TEST_F(PinnedRelayKey, APoisonedMemoryChecksEveryTime) {
  ASSERT_TRUE(cloud_.script({{"cmd", "self_hosted"}, {"node_pubkey_hex", key}}));
  (void)cache.guarded().with(
      [](std::optional<wevi_zivara::cloud::SelfHostedPubkeyEntry>&) { throw std::runtime_error("holder failed"); });
  ASSERT_TRUE(check(relay(key)));
  ASSERT_TRUE(check(relay(key)));
  EXPECT_EQ(whoami_requests(), 2u);
}

TEST_F(PinnedRelayKey, AnUnreachableRelayFailsTheCheck) {
  SelfHostedRelayNode r = relay(key);
  r.ws_url = cloud_.refused_base_url();
  auto out = check(r);
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("self-hosted relay pubkey check failed: ")) << out.error();
}

// The bridge on its own: through a live signaling connection of this process when it
// answers in time, else on a one-off connection of its own.
class SelfHostedBridge : public CloudReportsTest {
 protected:
  wevi_zivara::cloud::SelfHostedBridgeRequest request() const {
    return {cloud_.base_url(), token, "dev-ctl", "dev-target", "sess-1", "ws://10.9.0.1:17690/v1/relay/sess-1",
            "relay-key-1"};
  }
  std::string token = random_token();
};

TEST_F(SelfHostedBridge, AnAnsweringBrokerCarriesIt) {
  using namespace wevi_zivara::cloud;
  auto [tx, rx] = wevi_zivara::rt::make_unbounded_queue<SignalBrokerCmd>(runtime_.executor());
  publish_signal_broker(cloud_.base_url(), token, tx);
  auto seen = std::make_shared<std::promise<std::string>>();
  asio::co_spawn(
      runtime_.executor(),
      [rx = std::move(rx), seen]() mutable -> asio::awaitable<void> {
        auto cmd = co_await rx.pop();
        auto* bridge = cmd ? std::get_if<SignalBrokerCmd::EphemeralBridge>(&cmd->cmd) : nullptr;
        if (!bridge) co_return seen->set_value("");
        seen->set_value(bridge->target_device_id + " " + bridge->session_id + " " + bridge->relay_ws_url + " " +
                        bridge->host_token);
        bridge->reply.send(BridgeReply{});
      },
      asio::detached);
  auto r = run(bridge_via_self_hosted_signal(request()));
  EXPECT_TRUE(r) << r.error();
  EXPECT_EQ(seen->get_future().get(), "dev-target sess-1 ws://10.9.0.1:17690/v1/relay/sess-1 relay-key-1");
  EXPECT_FALSE(cloud_.wait_signal_open(1, 300ms));
}

TEST_F(SelfHostedBridge, ASilentBrokerIsLeftAfterItsWaitForAOneOffConnection) {
  using namespace wevi_zivara::cloud;
  auto [tx, rx] = wevi_zivara::rt::make_unbounded_queue<SignalBrokerCmd>(runtime_.executor());
  publish_signal_broker(cloud_.base_url(), token, tx);
  const auto start = std::chrono::steady_clock::now();
  auto r = run(bridge_via_self_hosted_signal(request()));
  EXPECT_TRUE(r) << r.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kBridgeBrokerWait);
  EXPECT_TRUE(rx.try_pop());  // the command was handed over, never answered

  auto conn = cloud_.wait_signal_open();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(cloud_.wait_signal_frames(conn->conn, "close", 1));
  const auto frames = cloud_.signal_frames(conn->conn);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(json::parse(frames[0].value("data", "")),
            json({{"type", "authenticate_session"},
                  {"payload", {{"access_token", token}, {"controller_device_id", "dev-ctl"}}}}));
  EXPECT_EQ(json::parse(frames[1].value("data", "")), json({{"type", "ephemeral_self_hosted_bridge"},
                                                            {"payload",
                                                             {{"target_device_id", "dev-target"},
                                                              {"session_id", "sess-1"},
                                                              {"relay_ws_url", "ws://10.9.0.1:17690/v1/relay/sess-1"},
                                                              {"host_token", "relay-key-1"}}}}));
  EXPECT_TRUE(frames[2].value("masked", false));
}

TEST_F(SelfHostedBridge, ACloudThatCannotBeReachedIsReported) {
  auto req = request();
  req.cloud_base = cloud_.refused_base_url();
  auto r = run(wevi_zivara::cloud::bridge_via_self_hosted_signal(req));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("signal connect failed: ")) << r.error();
}

// The attempt's probe stage carried on to a connected client.
asio::awaitable<wevi_zivara::client::ClientResult> attempt_and_finish(wevi_zivara::cloud::SelfHostedRelayAttempt a,
                                                                      PubkeyCheckEnv env,
                                                                      wevi_zivara::client::ConnectContext ctx) {
  // Made before it is awaited: g++ 12 destroys by-value arguments of a call inside a co_await twice.
  auto op = wevi_zivara::cloud::connect_via_self_hosted_relay(std::move(a), std::move(env), std::move(ctx));
  auto stage = co_await std::move(op);
  if (!stage) co_return wevi_zivara::client::ClientResult(std::unexpect, std::move(stage.error()));
  auto finish = stage->finish();
  co_return co_await std::move(finish);
}

// The whole step against our host, with the test cloud as the self-hosted relay.
class SelfHostedAttempt : public PinnedRelayKey {
 protected:
  wevi_zivara::cloud::SelfHostedRelayAttempt attempt(const RelayHostStage& stage, std::optional<std::string> pinned) {
    wevi_zivara::cloud::SelfHostedRelayAttempt a;
    a.controller_device_id = "dev-ctl-" + random_token();
    a.controller_device_name = "Self-hosted Controller";
    a.controller_os = "linux";
    a.target_device_id = stage.host_id();
    a.relay = relay(std::move(pinned), relay_key);
    a.security_pin = kFixturePin;
    return a;
  }
  wevi_zivara::client::ClientResult reach(wevi_zivara::cloud::SelfHostedRelayAttempt a,
                                          wevi_zivara::client::ConnectContext ctx = {}) {
    return run(attempt_and_finish(std::move(a), PubkeyCheckEnv{http_, &cache}, std::move(ctx)));
  }
  std::string relay_base() const { return "ws://127.0.0.1:" + std::to_string(cloud_.port()); }
  std::string relay_key = "relay key&=" + random_token();
};

TEST_F(SelfHostedAttempt, SignedOutItMeetsTheHostInItsPeerCodeRoom) {
  ASSERT_TRUE(cloud_.script({{"cmd", "self_hosted"}, {"node_pubkey_hex", key}}));
  RelayHostStage stage(cloud_);
  ASSERT_TRUE(stage.start()) << stage.describe();
  const std::string room = wevi_proto::cloud::derive_peer_code(stage.host_id());
  ASSERT_TRUE(stage.wait_in_room(relay_base(), room, relay_key)) << stage.describe();

  auto client = reach(attempt(stage, key));
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->identity.host_id, stage.host_id());
  EXPECT_EQ((*client)->identity.relay_kind, 2);
  EXPECT_EQ(whoami_requests(), 1u);
  const auto dials = cloud_.requests_for("/v1/relay/" + room);
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[1].value("query", ""), "role=controller&token=" + wevi_proto::url::percent_encode(relay_key));
  (*client)->disconnect();
}

TEST_F(SelfHostedAttempt, SignedInTheHostIsBridgedIntoAFreshRoom) {
  RelayHostStage stage(cloud_);
  ASSERT_TRUE(stage.start()) << stage.describe();
  auto a = attempt(stage, std::nullopt);  // no pinned key: no check
  a.cloud = wevi_zivara::cloud::RelayCloudSession{cloud_.base_url(), random_token()};
  auto client = reach(std::move(a));
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ((*client)->identity.host_id, stage.host_id());
  EXPECT_EQ(whoami_requests(), 0u);

  // The one-off signaling connection (after the host's own) carried the bridge.
  auto conn = cloud_.wait_signal_open(2);
  ASSERT_TRUE(conn);
  const auto bridges = cloud_.signal_messages(conn->conn, "ephemeral_self_hosted_bridge");
  ASSERT_EQ(bridges.size(), 1u);
  const json& p = bridges[0]["payload"];
  const std::string sid = p.value("session_id", "");
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(p.value("target_device_id", ""), stage.host_id());
  EXPECT_EQ(p.value("relay_ws_url", ""), relay_base() + "/v1/relay/" + sid);
  EXPECT_EQ(p.value("host_token", ""), wevi_proto::unicode::trim_white_space(relay_key));
  EXPECT_FALSE(cloud_.wait_relay_event("relay_paired", "/v1/relay/" + sid).empty());
  (*client)->disconnect();
}

TEST_F(SelfHostedAttempt, ARoomAnsweredByAnotherHostIsRefused) {
  RelayHostStage stage(cloud_);
  ASSERT_TRUE(stage.start()) << stage.describe();
  // Our host waits in the room of a device that is not this host.
  auto a = attempt(stage, std::nullopt);
  a.target_device_id = "wcremote-" + std::string(12, 'e');
  ASSERT_TRUE(stage.wait_in_room(relay_base(), wevi_proto::cloud::derive_peer_code(a.target_device_id), relay_key))
      << stage.describe();
  wevi_zivara::client::ConnectContext ctx;
  ctx.expected_host_id = a.target_device_id;
  auto client = reach(std::move(a), std::move(ctx));
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().starts_with("HOST_IDENTITY_MISMATCH")) << client.error();
}

TEST_F(SelfHostedAttempt, AMismatchedKeyStopsBeforeTheRelayIsJoined) {
  ASSERT_TRUE(cloud_.script({{"cmd", "self_hosted"}, {"node_pubkey_hex", std::string(64, 'e')}}));
  RelayHostStage stage(cloud_);
  ASSERT_TRUE(stage.start()) << stage.describe();
  auto client = reach(attempt(stage, key));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(),
            "self-hosted relay public key mismatch (expected " + key + ", got " + std::string(64, 'e') + ")");
  EXPECT_TRUE(cloud_.requests_for("/v1/relay/" + wevi_proto::cloud::derive_peer_code(stage.host_id())).empty());
}

TEST_F(SelfHostedAttempt, ARelayWithoutAUsableKeyIsRefused) {
  RelayHostStage stage(cloud_);
  auto a = attempt(stage, std::nullopt);
  a.relay.access_token = "short";
  auto client = reach(std::move(a));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "自建节点连接密钥（Access Key）长度不能少于 8 位");
}

}  // namespace
}  // namespace wevi_test
