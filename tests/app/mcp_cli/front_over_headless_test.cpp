// The engine's JSON-RPC front (`handle_raw_jsonrpc_bytes`) over the command line's host
// and hosts of ours in this process: the protocol replies, resolution with none, one or
// two live sessions, a session the host drops, a host that closes the connection while
// it is being made, leases on an injected clock.
#include <gtest/gtest.h>

#include "cli_fake_hosts.hpp"
#include "zivara/client/hostile_host.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/rt/timeout.hpp"

namespace {

using namespace wevi_test::mcp_cli;
using namespace std::chrono_literals;

// Each test sends JSON-RPC messages to one engine through the fixture's `raw`, `ok` and `error_of`
// and compares the structured replies, while the remote side is played by host objects living in
// the same process. A test first saves bookmarks, because a connect takes the address and PIN from
// them, and then connects, so later calls can resolve a host from the live sessions or the last
// bound one. What the engine reports is checked against the hosts' own session counts, which shows
// whether a call really dialled. Time is real except in the lease test, which rebuilds the engine
// on `clock_`.
class FrontOverHeadless : public FrontFixture {
 protected:
  wevi_zivara::rt::ManualClock clock_;
};

TEST_F(FrontOverHeadless, ProtocolRepliesOnAnEmptyDataDirectory) {
  auto reply = raw(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{}})");
  ASSERT_TRUE(reply);
  // The id comes back with its own type: a string here, while the next request uses an integer.
  EXPECT_EQ(reply->at("id"), "a");
  EXPECT_EQ(reply->at("result").at("serverInfo").at("name"), "wevi-remote-mcp");
  EXPECT_EQ(reply->at("result").at("protocolVersion"), "2025-03-26");
  reply = raw(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  ASSERT_TRUE(reply);
  // The exact number of tools is pinned, so adding or removing one has to change this line too.
  EXPECT_EQ(reply->at("result").at("tools").size(), 41u);
  EXPECT_FALSE(raw(R"({"jsonrpc":"2.0","method":"notifications/initialized"})")) << "a notification has no reply";
  EXPECT_EQ(ok("wevi_list_devices", json::object()), json::parse(R"({"devices":[],"ok":true})"));
  EXPECT_EQ(error_of("wevi_connect", {{"host_id", "nowhere"}}),
            refusal("CREDENTIAL_REQUIRED",
                    "device 'nowhere' is not paired or requires PIN authentication in Wevi Zivara GUI"));
  EXPECT_EQ(
      error_of("wevi_open_panel", {{"panel", "pin_auth"}}),
      refusal("UI_UNAVAILABLE",
              "Wevi Zivara GUI is not currently running; launch Wevi Zivara to complete interactive PIN pairing"));
  // The counter must return to zero after successes, refusals and the notification alike; a path
  // that kept its slot would use up the in-flight limit.
  EXPECT_EQ(engine_->in_flight().load(), 0u);
}

TEST_F(FrontOverHeadless, ResolutionWithNoneOneOrTwoLiveSessions) {
  FakeHost a, b;
  save({a.bookmark(*a.backend->pin), b.bookmark(*b.backend->pin)});
  // Bookmarks alone do not make a host resolvable: nothing is live and no host was bound before,
  // so nothing is dialled.
  EXPECT_EQ(
      error_of("wevi_capabilities", json::object()),
      refusal("HOST_NOT_CONNECTED", "no remote host is currently connected; call wevi_list_devices and wevi_connect"));
  const json connected = ok("wevi_connect", {{"host_id", a.id}});
  EXPECT_EQ(connected.at("host_id"), a.id);
  EXPECT_EQ(connected.at("transport_kind"), "direct_p2p");
  EXPECT_EQ(connected.at("targets").at(0).at("id"), "display-0");
  EXPECT_EQ(ok("wevi_capabilities", json::object()).at("host_id"), a.id) << "the one live session";
  EXPECT_EQ(ok("wevi_connect", {{"host_id", b.address()}}).at("host_id"), b.id) << "a bookmark's address";
  EXPECT_EQ(error_of("wevi_capabilities", json::object()),
            refusal("AMBIGUOUS_HOST", "multiple hosts are connected; specify 'host_id' explicitly"));
  EXPECT_EQ(ok("wevi_capabilities", {{"host_id", b.id}}).at("host_id"), b.id);
  // Disconnect resolves a missing host id by the same rule, so it refuses to pick one of two
  // sessions.
  EXPECT_EQ(error_of("wevi_disconnect", json::object()).at("code"), "AMBIGUOUS_HOST");
  EXPECT_EQ(ok("wevi_disconnect", {{"host_id", a.id}}), (json{{"host_id", a.id}, {"ok", true}}));
  // With the first host gone one session is left, and the call needs no host id again.
  EXPECT_EQ(ok("wevi_capabilities", json::object()).at("host_id"), b.id);
  const json devices = ok("wevi_list_devices", json::object()).at("devices");
  ASSERT_EQ(devices.size(), 2u);
  // The live session comes first, then the bookmark that has no session; the connected host's own
  // bookmark adds no second row.
  EXPECT_EQ(devices[0].at("host_id"), b.id);
  EXPECT_EQ(devices[0].at("connected"), true);
  EXPECT_EQ(devices[1].at("host_id"), a.id);
  EXPECT_EQ(devices[1].at("source"), "saved_bookmark");
  // The count keeps ended sessions, so one each proves that no capabilities or list call dialled
  // again.
  EXPECT_EQ(a.sessions().size(), 1u);
  EXPECT_EQ(b.sessions().size(), 1u);
}

TEST_F(FrontOverHeadless, HostWithoutTargets) {
  FakeHost empty(std::vector<wevi_proto::ZivaraTargetSummary>{});
  save({empty.bookmark(*empty.backend->pin)});
  // Connecting succeeds without targets; only a call that needs a target fails, with a different
  // message when the target is named.
  EXPECT_EQ(ok("wevi_connect", {{"host_id", empty.id}}).at("targets"), json::array());
  EXPECT_EQ(error_of("wevi_capabilities", json::object()),
            refusal("TARGET_NOT_FOUND", "host '" + empty.id + "' exposed zero targets"));
  EXPECT_EQ(error_of("wevi_capabilities", {{"target_id", "display-0"}}),
            refusal("TARGET_NOT_FOUND", "target 'display-0' not found on host '" + empty.id + "'"));
}

TEST_F(FrontOverHeadless, DroppedSessionIsDialledAgainThroughTheBookmark) {
  FakeHost a;
  save({a.bookmark(*a.backend->pin)});
  ASSERT_EQ(ok("wevi_connect", {{"host_id", a.id}}).at("host_id"), a.id);
  const auto first = host_->get_connected_client(a.id);
  ASSERT_TRUE(first);
  // Read while the first session lives, to be compared with the value after the second connect.
  const auto epoch = engine_->effective_triad_and_lease(a.id, false).first.epoch;
  ++a.backend->kick_epoch;  // the host ends its sessions
  // The drop arrives asynchronously. Without this wait the next call could still find the old
  // session and would not dial.
  ASSERT_TRUE(eventually([&] { return !first->is_connected(); }));
  EXPECT_EQ(host_->get_connected_client(a.id), nullptr);
  EXPECT_EQ(ok("wevi_capabilities", json::object()).at("host_id"), a.id) << "the last bound host";
  // The original session and the one dialled by the capabilities call, which named no host.
  EXPECT_EQ(a.sessions().size(), 2u);
  EXPECT_GT(engine_->effective_triad_and_lease(a.id, false).first.epoch, epoch);
  const auto second = host_->get_connected_client(a.id);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
}

TEST_F(FrontOverHeadless, HostThatClosesWhileConnectingIsALostSession) {
  wevi_test::client::HostileOptions options;
  // The handshake is left unfinished, so the close frame falls inside it and the error speaks of
  // the handshake.
  options.welcome = false;
  wevi_test::client::HostileHost hostile(
      [](wevi_test::client::HostSide& h) -> asio::awaitable<void> {
        co_await h.frame(wevi_zivara::ws::opcode::close, {});
      },
      options);
  // The bookmark carries a PIN, so the connect gets past the credential check and really dials; no
  // host key is pinned.
  save({vault::SavedHostBookmark{hostile.host_id, "Hostile", hostile.address(), "246810", std::nullopt}});
  EXPECT_EQ(error_of("wevi_connect", {{"host_id", hostile.host_id}}),
            refusal("SESSION_LOST", "connection closed by host during handshake", true));
  // A failed connect must leave no half-made client behind.
  EXPECT_TRUE(host_->list_connected_clients().empty());
}

TEST_F(FrontOverHeadless, LeasesRunOnTheEngineClock) {
  FakeHost a;
  save({a.bookmark(*a.backend->pin)});
  // Replaced before the connect, so the lease is granted and measured on the manual clock and
  // moves only with `advance`.
  engine_ = mc::McpAdapterEngine::create(host_, clock_);
  json r = ok("wevi_connect", {{"host_id", a.id}, {"mode", "background"}, {"ttl_ms", 1000}, {"fallback_mode", "view"}});
  EXPECT_EQ(r.at("mode"), "background");
  EXPECT_EQ(r.at("mode_lease_remaining_ms"), 1000);
  clock_.advance(400ms);
  json row = ok("wevi_list_devices", json::object()).at("devices").at(0);
  EXPECT_EQ(row.at("mode"), "background");
  EXPECT_EQ(row.at("mode_lease_remaining_ms"), 600) << "listing does not slide the lease";
  // 400 ms and 700 ms make 1100 ms, past the 1000 ms lease, so the mode falls back to the one
  // given at connect.
  clock_.advance(700ms);
  row = ok("wevi_list_devices", json::object()).at("devices").at(0);
  EXPECT_EQ(row.at("mode"), "view") << "the fallback once the lease ran out";
  EXPECT_EQ(row.at("mode_lease_remaining_ms"), nullptr);
  // A permanent mode has no lease.
  r = ok("wevi_set_mode", {{"mode", "operate"}});
  EXPECT_EQ(r.at("mode_lease_remaining_ms"), nullptr);
  // A day passes without changing the mode, since nothing is left to run out.
  clock_.advance(24h);
  EXPECT_EQ(ok("wevi_list_devices", json::object()).at("devices").at(0).at("mode"), "operate");
}

TEST_F(FrontOverHeadless, ParkedCallsInFlightLimitAndIdempotency) {
  FakeHost a;
  save({a.bookmark(*a.backend->pin)});
  // Replay and conflict: the stored result, no second connect.
  const json first = ok("wevi_connect", {{"host_id", a.id}, {"idem_key", "c1"}});
  EXPECT_FALSE(first.contains("replayed"));
  // The same key and arguments give back the stored result with `replayed` added; once that member
  // is removed the two replies must be equal.
  json again = ok("wevi_connect", {{"idem_key", "c1"}, {"host_id", a.id}});
  EXPECT_EQ(again.at("replayed"), true);
  again.erase("replayed");
  EXPECT_EQ(again, first);
  EXPECT_EQ(a.sessions().size(), 1u);
  // The same key with other arguments is a conflict, not a replay.
  EXPECT_EQ(error_of("wevi_connect", {{"host_id", a.id}, {"idem_key", "c1"}, {"mode", "view"}}).at("code"),
            "IDEM_CONFLICT");

  // 32 calls wait for a paused host to resume; the 33rd request is refused.
  engine_->ui_set_human_pause(a.id, true);
  // Builds the raw message of a call that stays parked while the host is paused. The 15 s timeout
  // is only an upper bound; the tests end the wait by lifting the pause.
  auto waiting_call = [&](int n, std::optional<std::string> key) {
    json args{{"host_id", a.id}, {"wait_for", "resumed"}, {"timeout_ms", 15'000}};
    if (key) args["idem_key"] = *key;
    const json message{{"id", n},
                       {"jsonrpc", "2.0"},
                       {"method", "tools/call"},
                       {"params", {{"name", "wevi_capabilities"}, {"arguments", args}}}};
    return message.dump();
  };
  std::vector<std::future<std::expected<std::optional<json>, mc::McpStructuredError>>> parked;
  for (int i = 0; i < 32; ++i)
    parked.push_back(runtime_.start(engine_->handle_raw_jsonrpc_bytes(
        waiting_call(100 + i, i == 0 ? std::optional<std::string>("w") : std::nullopt))));
  // The calls start asynchronously, so all 32 must be counted before the next request is sent, or
  // it could still be admitted.
  ASSERT_TRUE(eventually([&] { return engine_->in_flight().load() == 32; }));
  // Listing devices waits for nothing and is refused all the same: the limit counts requests, not
  // waits. The refusal arrives as a tool result, not as a JSON-RPC error.
  auto busy = raw(R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"wevi_list_devices"}})");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->at("result").at("structuredContent").at("error"),
            refusal("BUSY", "exceeded 32 concurrent in-flight MCP requests", true));
  engine_->ui_set_human_pause(a.id, false);
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(wevi_test::client::ready_within(parked[i])) << i;
    const auto reply = parked[i].get();
    ASSERT_TRUE(reply && *reply) << i;
    EXPECT_EQ((**reply).at("id"), 100 + i);
    EXPECT_EQ((**reply).at("result").at("structuredContent").at("wait_satisfied"), true) << i;
  }
  EXPECT_EQ(engine_->in_flight().load(), 0u);

  // A key whose call is still running is busy; one whose call was abandoned mid-run is
  // indeterminate.
  engine_->ui_set_human_pause(a.id, true);
  // A baseline, because keys of earlier calls may still be stored; the wait below looks for one
  // more.
  const std::size_t keys = engine_->idem_store().size();
  auto running = runtime_.start(engine_->handle_raw_jsonrpc_bytes(waiting_call(200, "w2")));
  // Its key claimed: a call counts as in flight before it claims its key, and a second
  // call with the key that came in between would hold the claim instead.
  ASSERT_TRUE(eventually([&] { return engine_->in_flight().load() == 1 && engine_->idem_store().size() == keys + 1; }));
  // The arguments equal those of the running call, so the answer is busy rather than a conflict.
  EXPECT_EQ(error_of("wevi_capabilities",
                     {{"host_id", a.id}, {"wait_for", "resumed"}, {"timeout_ms", 15'000}, {"idem_key", "w2"}}),
            refusal("BUSY", "duplicate idem_key request is currently in flight", true));
  // The host is still paused, so 500 ms cut the call off in the middle of its 15 s wait, after it
  // claimed its key.
  auto abandoned =
      runtime_.start(wevi_zivara::rt::with_timeout(engine_->handle_raw_jsonrpc_bytes(waiting_call(300, "w3")), 500ms));
  ASSERT_TRUE(wevi_test::client::ready_within(abandoned));
  EXPECT_FALSE(abandoned.get().has_value()) << "no reply from an abandoned call";
  engine_->ui_set_human_pause(a.id, false);
  ASSERT_TRUE(wevi_test::client::ready_within(running));
  // The finished call and the abandoned one have both given back their slots.
  EXPECT_EQ(engine_->in_flight().load(), 0u);
  // The host is no longer paused, so a fresh call would succeed at once; the refusal comes from
  // the key, whose first call left no result to replay.
  const json indeterminate = error_of(
      "wevi_capabilities", {{"host_id", a.id}, {"wait_for", "resumed"}, {"timeout_ms", 15'000}, {"idem_key", "w3"}});
  EXPECT_EQ(indeterminate.at("code"), "IDEM_INDETERMINATE_DIRTY");
  EXPECT_EQ(indeterminate.at("dirty"), true);
}

}  // namespace
