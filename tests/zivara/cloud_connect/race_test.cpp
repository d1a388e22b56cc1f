// The race between the direct stage and a relay stage: head start, tie-break,
// terminal errors from either side, and the teardown of every loser. The
// relay stage here reaches a second host of ours directly, as a relay path
// would hand over a connection.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "connect_fixture.hpp"

namespace wevi_test::cloud_connect {
namespace {

using Clock = std::chrono::steady_clock;

// Delays the direct probes of one address.
cc::DirectStageEnv delayed_probe(std::string address, std::chrono::milliseconds d) {
  auto env = quiet_env().direct;
  env.probe = [address, d](cl::ConnectArgs a,
                           cl::ConnectContext c) -> asio::awaitable<std::expected<cl::WrpProbeStage, std::string>> {
    if (a.address == address) co_await wevi_zivara::rt::sleep_for(d);
    co_return co_await cl::connect_probe_with_account(std::move(a), std::move(c));
  };
  return env;
}

TEST_F(ScriptedRelayRace, TheRelayStartsOnlyAfterTheHeadStart) {
  SilentListener silent;
  auto net = loopback_net();
  net.profile.lan_head_start_ms = 150;
  relay_.error = "official relay session failed: HTTP 503";
  const auto t0 = Clock::now();
  auto r = run(inputs(node_of(fresh_host_id("t"), {silent.address}), std::nullopt, net));
  ASSERT_FALSE(r);
  // Both failed: the relay's error is the race's.
  EXPECT_EQ(r.error(), "official relay session failed: HTTP 503");
  ASSERT_TRUE(relay_.called_at);
  EXPECT_GE(*relay_.called_at - t0, 150ms);
  const auto log = race_diag_text();
  EXPECT_NE(log.find("smart_connect failed for target=" + relay_.seen->target_device_id +
                     ": official relay session failed: HTTP 503"),
            std::string::npos)
      << log;
}

// A relay stage busy past its cancellation, as a relay connect can be: it
// reads what it was handed only once the race's caller is gone. Its state
// comes as a parameter, since the race drops the stage's function as it
// returns.
struct OutlivingRelay {
  std::atomic<bool> started = false, caller_gone = false;
  std::promise<std::string> seen_after;
};

asio::awaitable<cc::StageResult> outliving_relay_stage(cc::RelayStageInputs in, std::shared_ptr<OutlivingRelay> s) {
  co_await asio::this_coro::throw_if_cancelled(false);
  s->started = true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Bounded, so that a direct probe that failed (the race then waits for this stage) shows as
  // the race's error instead of a hang.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!s->caller_gone && std::chrono::steady_clock::now() < give_up) {
    timer.expires_after(5ms);
    (void)co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  s->seen_after.set_value(in.self_hosted_relay->id + " " + in.cloud->base_url());
  co_return cc::StageResult(std::unexpect, std::string(cc::kRelayUnavailable));
}

asio::awaitable<std::expected<cl::WrpProbeStage, std::string>> probe_once_started(cl::ConnectArgs a,
                                                                                  cl::ConnectContext c,
                                                                                  std::shared_ptr<OutlivingRelay> s) {
  for (int i = 0; i < 2000 && !s->started; ++i) co_await wevi_zivara::rt::sleep_for(5ms);
  co_return co_await cl::connect_probe_with_account(std::move(a), std::move(c));
}

// A direct win cancels the relay stage, and the race returns without waiting
// for it: the stage may still run after its caller's records are gone.
TEST_F(ScriptedRelayRace, ARelayStageThatOutlivesTheRaceKeepsWhatItWasHanded) {
  LoopbackHost target(fresh_host_id("target"));
  auto net = loopback_net();
  net.profile.lan_head_start_ms = 0;
  // The direct probe must win: a handshake slowed by a loaded machine is not cut off.
  net.profile.lan_probe_timeout_ms = 20'000;
  auto relay_node = std::make_unique<wevi_proto::cloud::SelfHostedRelayNode>();
  relay_node->id = "own-relay-1";
  auto cloud = std::make_unique<cc::CloudClient>(cc::CloudClient::create("http://127.0.0.1:9"));
  auto state = std::make_shared<OutlivingRelay>();
  auto in = inputs(node_of(target.host_id, {target.address}), target.backend->pin, net);
  in.self_hosted_relay = relay_node.get();
  in.cloud = cloud.get();
  in.env.relay = [state](cc::RelayStageInputs rin) { return outliving_relay_stage(std::move(rin), state); };
  // The direct probe starts only once the relay stage runs.
  in.env.direct.probe = [state](cl::ConnectArgs a, cl::ConnectContext c) {
    return probe_once_started(std::move(a), std::move(c), state);
  };
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(state->started.load());
  relay_node.reset();
  cloud.reset();
  state->caller_gone = true;
  auto seen = state->seen_after.get_future();
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seen.get(), "own-relay-1 http://127.0.0.1:9");
}

TEST_F(ScriptedRelayRace, ARelayTerminalErrorEndsTheRaceWhileDirectProbesRun) {
  SilentListener silent;
  auto net = loopback_net();
  net.profile.lan_head_start_ms = 0;
  net.profile.lan_probe_timeout_ms = 20'000;
  relay_.error = "invalid_pin_or_token: 安全码错误";
  auto r = run(inputs(node_of(fresh_host_id("t"), {silent.address}), "1234", net));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid_pin_or_token: 安全码错误");
  EXPECT_TRUE(holds_within([&] { return silent.counter().accepted == 1 && silent.counter().open() == 0; }, 10'000ms));
}

TEST_F(ScriptedRelayRace, ADirectTerminalErrorInTheHeadStartEndsTheRaceBeforeAnyRelay) {
  LoopbackHost target(fresh_host_id("target"));
  target.backend->accept_trusted = false;
  auto net = loopback_net();
  net.profile.lan_head_start_ms = 20'000;
  auto r = run(inputs(node_of(target.host_id, {target.address}), "000000", net));
  ASSERT_FALSE(r);
  EXPECT_TRUE(cc::is_terminal_host_auth_error(r.error())) << r.error();
  EXPECT_FALSE(relay_.called_at);
}

TEST_F(ScriptedRelayRace, ADirectSuccessInsideTheTieBreakReplacesTheRelay) {
  LoopbackHost target(fresh_host_id("target"));
  // Another host of ours (its own key, so its own id): it is never handed out here.
  LoopbackHost relayed(fresh_host_id("relayed"), "127.0.0.2");
  relay_.address = relayed.address;
  auto net = loopback_net();
  net.profile.lan_head_start_ms = 0;
  net.profile.relay_p2p_tiebreak_ms = 20'000;
  net.profile.lan_probe_timeout_ms = 20'000;
  auto in = inputs(node_of(target.host_id, {target.address}), target.backend->pin, net);
  // The direct probe starts only once the relay has its connection.
  in.env.direct.probe = [this](cl::ConnectArgs a,
                               cl::ConnectContext c) -> asio::awaitable<std::expected<cl::WrpProbeStage, std::string>> {
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(relay_.m);
        if (relay_.client) break;
      }
      co_await wevi_zivara::rt::sleep_for(10ms);
    }
    co_return co_await cl::connect_probe_with_account(std::move(a), std::move(c));
  };
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->second, TransportPathKind::DirectP2p);
  EXPECT_EQ(r->first->identity.endpoint_url.find("127.0.0.2"), std::string::npos) << r->first->identity.endpoint_url;
  ASSERT_TRUE(relay_.client);
  EXPECT_TRUE(holds_within([&] { return !relay_.client->is_connected(); }));
  r->first->disconnect();
  const auto log = race_diag_text();
  EXPECT_NE(log.find(fmt::format("smart_connect start target={} locality=SameLan same_lan=true lan_cands=1 "
                                 "wan_cands=0 my_lan=[\"127.0.0.1:0\"]",
                                 target.host_id)),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("smart_connect tiebreak_winner=DirectP2p target=" + target.host_id + " rtt="), std::string::npos)
      << log;
  EXPECT_EQ(log.find("smart_connect winner="), std::string::npos) << log;
}

TEST_F(ScriptedRelayRace, WithoutATieBreakTheFirstRelaySuccessWins) {
  LoopbackHost target(fresh_host_id("target"));
  // The same host id reached through the "relay"; the direct probe never gets as far.
  LoopbackHost relayed(target.host_id, "127.0.0.2");
  relay_.address = relayed.address;
  auto net = loopback_net();
  net.profile.lan_head_start_ms = 0;
  net.profile.relay_p2p_tiebreak_ms = 0;
  // The direct probe is still waiting, not failed, whenever the relay gets through.
  net.profile.lan_probe_timeout_ms = 30'000;
  auto in = inputs(node_of(target.host_id, {target.address}), target.backend->pin, net);
  in.env.direct = delayed_probe(target.address, 20s);
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->second, TransportPathKind::OfficialRelay);
  EXPECT_EQ(r->first, relay_.client);
  r->first->disconnect();
  // The peer is on this LAN (loopback): the relay's win is a warning.
  const auto log = race_diag_text();
  EXPECT_NE(log.find("smart_connect used OfficialRelay instead of LAN for target=" + target.host_id + " rtt="),
            std::string::npos)
      << log;
}

TEST_F(ScriptedRelayRace, ALanFailureWhileTheRelayRunsIsWarnedAndTheRelayThenWinsAlone) {
  SilentListener silent;
  LoopbackHost relayed(fresh_host_id("relayed"), "127.0.0.2");
  relay_.address = relayed.address;
  relay_.delay = 1500ms;  // longer than the silent probe's 400 ms
  auto net = loopback_net();
  net.profile.lan_head_start_ms = 0;
  auto r = run(inputs(node_of(relayed.host_id, {silent.address}), relayed.backend->pin, net));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->second, TransportPathKind::OfficialRelay);
  r->first->disconnect();
  const auto log = race_diag_text();
  EXPECT_NE(log.find(fmt::format("LAN direct failed for target={} (lan_cands=1): {}; falling back to relay",
                                 relayed.host_id, cc::kDirectUnreachable)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("smart_connect winner="), std::string::npos) << log;
  EXPECT_EQ(log.find("instead of LAN"), std::string::npos) << log;
}

TEST_F(ScriptedRelayRace, ARelayFailureLeavesTheDirectStageToWin) {
  LoopbackHost target(fresh_host_id("target"));
  auto net = loopback_net();
  net.profile.lan_head_start_ms = 0;
  // The probe's own wait counts against its time-out: leave room for a handshake on a busy machine.
  net.profile.lan_probe_timeout_ms = 5000;
  relay_.error = "direct P2P unreachable and no Cloud session or self-hosted relay configured";
  auto in = inputs(node_of(target.host_id, {target.address}), target.backend->pin, net);
  in.env.direct = delayed_probe(target.address, 200ms);
  auto r = run(std::move(in));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->second, TransportPathKind::DirectP2p);
  r->first->disconnect();
  const auto log = race_diag_text();
  EXPECT_EQ(log.find("smart_connect failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("smart_connect winner="), std::string::npos) << log;
}

TEST_F(ScriptedRelayRace, SilentModeRefusesInteractiveAuthAndNeverTriesARelay) {
  LoopbackHost target(fresh_host_id("target"));
  target.backend->manual_approval = true;
  auto in = inputs(node_of(target.host_id, {target.address}), std::nullopt, host_reaching_net());
  in.silent = true;
  auto r = run(std::move(in));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cc::kSilentNeedsAuth);
  EXPECT_FALSE(relay_.called_at);
}

TEST_F(ScriptedRelayRace, AnUnfilledRelayStageLeavesTheDirectError) {
  SilentListener silent;
  auto in = inputs(node_of(fresh_host_id("t"), {silent.address}), std::nullopt);
  in.env.relay = nullptr;       // the registered stage: none registered here
  auto r = run(std::move(in));  // the relay fails first, during the direct probe
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cc::kDirectUnreachable);

  // The direct stage fails first (nothing to probe), the relay then runs alone.
  auto first = inputs(node_of(fresh_host_id("t"), {}), std::nullopt);
  first.env.relay = nullptr;
  auto alone = run(std::move(first));
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), cc::kDirectUnreachable);
}

TEST_F(ScriptedRelayRace, SelfConnectionIsRefusedOnTrimmedIds) {
  auto in = inputs(node_of("abc", {"127.0.0.1:1"}), std::nullopt);
  in.controller_device_id = " abc ";
  auto r = run(std::move(in));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), cc::kSelfConnection);
  EXPECT_FALSE(relay_.called_at);

  // An empty controller id never counts as this device.
  auto empty = inputs(node_of("", {"127.0.0.9:1"}), std::nullopt);
  empty.controller_device_id = "";
  relay_.error = "relay down";
  EXPECT_NE(run(std::move(empty)).error(), cc::kSelfConnection);
}

}  // namespace
}  // namespace wevi_test::cloud_connect
