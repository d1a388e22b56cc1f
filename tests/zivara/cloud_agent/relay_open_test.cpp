// What a hosting device does with `relay_open`: our host joins the test cloud's relay with
// its role and token, our controller reaches it there for a real session, and the host's
// receipts follow; refused relay targets are warned about, a message already served is
// ignored, and the window of 6 sessions per 10 s and the 8 permits drop what is over,
// silently.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "host_agent_support.hpp"
#include "support/netns.hpp"
#include "support/peers.hpp"
#include "support/temp_files.hpp"
#include "support/trusted_ca.hpp"
#include "zivara/cloud/agent/relay_open_handling.hpp"

namespace wevi_test {
namespace {

using nlohmann::json;
using wevi_proto::WrpRpcRequest;
using wevi_proto::request::ListTargets;
const std::string kRelayOpenReceiptPath = "/v1/relay/client-receipt";

TEST(HostRelayUrl, AddsTheHostRoleAndTheEncodedTokenToTheQuery) {
  const struct {
    const char *url, *token, *want;
  } cases[] = {
      {"wss://relay.example.net/v1/relay/s1", "ab", "wss://relay.example.net/v1/relay/s1?role=host&token=ab"},
      {"wss://relay.example.net/v1/relay/s1?v=2", "a b",
       "wss://relay.example.net/v1/relay/s1?v=2&role=host&token=a%20b"},
      {"ws://r/v1/relay/s?", "t/+~.-_", "ws://r/v1/relay/s?&role=host&token=t%2F%2B~.-_"},
  };
  for (const auto& c : cases) EXPECT_EQ(wevi_zivara::cloud::host_relay_url(c.url, c.token), c.want) << c.url;
}

TEST(HostRelayUrl, ALoggedUrlKeepsNoTokenValue) {
  const struct {
    const char *url, *want;
  } cases[] = {
      {"ws://10.0.0.5/v1/relay/s?token=s3cret", "ws://10.0.0.5/v1/relay/s?token=<redacted>"},
      {"ws://10.0.0.5/v1/relay/s?a=1&token=s3cret&b=2", "ws://10.0.0.5/v1/relay/s?a=1&token=<redacted>&b=2"},
      {"ws://10.0.0.5/v1/relay/s?mytoken=x", "ws://10.0.0.5/v1/relay/s?mytoken=x"},
      {"ws://10.0.0.5/v1/relay/s", "ws://10.0.0.5/v1/relay/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(wevi_zivara::cloud::relay_url_for_log(c.url), c.want) << c.url;
}

class RelayOpen : public HostAgentTest {};

TEST_F(RelayOpen, OurHostJoinsTheRelayServesOurControllerAndSendsItsClosingReceipt) {
  start_host();
  const std::string sid = unique_name("ro");
  send_handled(relay_open(sid, relay_url(sid), " a b "));
  ASSERT_TRUE(host_dialled(sid));
  EXPECT_EQ(dial_queries(sid), std::vector<std::string>{"role=host&token=a%20b"});

  auto client = connect_controller(sid);
  ASSERT_TRUE(client.has_value()) << client.error();
  auto r = run_on(runtime, (*client)->call_rpc(WrpRpcRequest(ListTargets{}), 10));
  ASSERT_TRUE(r.has_value()) << r.error();
  (*client)->disconnect();
  client = std::unexpected(std::string("dropped"));

  // The session is over once the relay closed the host's leg; its closing receipt follows.
  const auto closing = [&] {
    for (const auto& req : cloud.requests_for(kRelayOpenReceiptPath)) {
      const auto body = json::parse(req.value("body", ""), nullptr, false);
      if (body.is_object() && body.value("session_id", "") == sid && body.value("role", "") == "host" &&
          body.value("closed", false) && req["headers"].value("authorization", "") == "Bearer " + token)
        return body["tx_bytes"].get<std::uint64_t>() > 0 && body["rx_bytes"].get<std::uint64_t>() > 0;
    }
    return false;
  };
  ASSERT_TRUE(eventually(closing, 30s));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(RelayOpen, RefusedTargetsAreWarnedOnceEachWithoutTokenAndNeverDialled) {
  start_host();
  const std::uint64_t now = clock.unix_millis();
  const std::string bad_sig = unique_name("ro-sig"), not_relay = unique_name("ro-path"),
                    no_token = unique_name("ro-tok"), good = unique_name("ro-good");
  const struct {
    const char* what;
    std::string sid, url, token;
    std::optional<wevi_zivara::cloud::OfficialRelayNodeCert> cert;
  } refused[] = {
      {"a certificate with a bad signature", bad_sig, relay_url(bad_sig) + "?token=relay-s3cret", random_token(),
       wevi_zivara::cloud::test::tampered(relay_authority.cert(relay_url(bad_sig), now))},
      {"not a relay path", not_relay, "ws://127.0.0.1:" + std::to_string(cloud.port()) + "/v1/other/" + not_relay,
       random_token(), std::nullopt},
      {"not a WebSocket URL, and no token", no_token,
       "http://127.0.0.1:" + std::to_string(cloud.port()) + relay_path(no_token), "", std::nullopt},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    send_handled(relay_open(c.sid, c.url, c.token, false, c.cert));
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("blocked untrusted or SSRF RelayOpen target from signaling channel"), std::string::npos);
    EXPECT_NE(w[0].find("is_self_hosted=false"), std::string::npos) << w[0];
    EXPECT_NE(w[0].find("relay_ws_url=" + wevi_zivara::cloud::relay_url_for_log(c.url)), std::string::npos) << w[0];
    EXPECT_EQ(w[0].find("s3cret"), std::string::npos) << w[0];
    if (!c.token.empty()) EXPECT_EQ(w[0].find(c.token), std::string::npos) << w[0];
  }
  // The same certificate, signed as it stands, is admitted: the signature made the difference.
  send_handled(relay_open(good, relay_url(good), random_token(), false, relay_authority.cert(relay_url(good), now)));
  ASSERT_TRUE(host_dialled(good));
  EXPECT_TRUE(warnings().empty());
  for (const auto& c : refused) EXPECT_TRUE(dial_queries(c.sid).empty()) << c.what;
}

TEST_F(RelayOpen, SixSessionsStartPerTenSecondsAndEightRunAtOnce) {
  start_host();
  std::vector<std::string> sids;
  for (int i = 0; i < 12; ++i) sids.push_back(unique_name("ro-lim"));
  // Seven in the window: six start, the seventh is dropped.
  for (int i = 0; i < 7; ++i) send_handled(relay_open(sids[i], relay_url(sids[i]), random_token()));
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(host_dialled(sids[i])) << i;
  // An instant exactly 10 s old still counts.
  clock.advance(10s);
  send_handled(relay_open(sids[7], relay_url(sids[7]), random_token()));
  clock.advance(1ms);
  // The window has room again; two more make eight running sessions and a ninth finds no permit.
  for (int i = 8; i < 11; ++i) send_handled(relay_open(sids[i], relay_url(sids[i]), random_token()));
  ASSERT_TRUE(host_dialled(sids[8]));
  ASSERT_TRUE(host_dialled(sids[9]));

  // One session ends (its controller comes and goes); its permit lets the next one start.
  auto client = connect_controller(sids[0]);
  ASSERT_TRUE(client.has_value()) << client.error();
  (*client)->disconnect();
  client = std::unexpected(std::string("dropped"));
  ASSERT_FALSE(cloud.wait_relay_event("relay_closed", relay_path(sids[0])).empty());
  // The permit goes back after the closing receipt: offer sessions until one starts.
  std::vector<std::string> offered;
  const auto any_started = [&] {
    return std::any_of(offered.begin(), offered.end(), [&](const std::string& s) { return host_dialled(s, 100ms); });
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!any_started() && std::chrono::steady_clock::now() < deadline) {
    offered.push_back(unique_name("ro-after"));
    send_handled(relay_open(offered.back(), relay_url(offered.back()), random_token()));
  }
  EXPECT_TRUE(any_started());
  for (int i : {6, 7, 10}) EXPECT_TRUE(dial_queries(sids[i]).empty()) << "dropped session " << i << " dialled";
  EXPECT_TRUE(warnings().empty()) << "drops for the window or the permits are silent";
}

TEST_F(RelayOpen, ARelayOpenAlreadyServedIsIgnoredWhileANewSessionOrTicketIsServed) {
  start_host();
  const std::string sid = unique_name("ro-dup"), other_sid = unique_name("ro-new");
  const std::string ticket = random_token(), new_ticket = random_token();
  send_handled(relay_open(sid, relay_url(sid), ticket));
  ASSERT_TRUE(host_dialled(sid));
  // The same message again at once, and a third time once the 10 s window has moved on.
  send_handled(relay_open(sid, relay_url(sid), ticket));
  clock.advance(11s);
  send_handled(relay_open(sid, relay_url(sid), " " + ticket + " "));  // the same token, blanks aside

  // A new session with the same token text is served; it was handled after the replays.
  send_handled(relay_open(other_sid, relay_url(other_sid), ticket));
  ASSERT_TRUE(host_dialled(other_sid));
  EXPECT_EQ(dial_queries(sid), std::vector<std::string>{"role=host&token=" + ticket}) << "a replay was dialled";

  // A new ticket for the same session is served too (the first leg is let go first, so that
  // the relay holds one waiting host leg per session).
  ASSERT_TRUE(cloud.script({{"cmd", "relay_close_waiting"}}));
  send_handled(relay_open(sid, relay_url(sid), new_ticket));
  ASSERT_EQ(cloud.wait_relay_event("relay_waiting", relay_path(sid), 2).size(), 2u);
  EXPECT_EQ(dial_queries(sid),
            (std::vector<std::string>{"role=host&token=" + ticket, "role=host&token=" + new_ticket}));
  EXPECT_TRUE(warnings().empty()) << "an ignored replay is silent";
}

// A cloud that is not on this machine: namespaces a (10.77.0.1, our host with its agent) and
// b (10.77.0.2, the test cloud). Internal relay targets are refused there, and a trusted
// self-hosted relay on a private address is dialled.
TEST(RelayOpenAwayFromLoopback, InternalTargetsAreRefusedAndWarnedAbout) {
  WEVI_REQUIRE_NETNS();
  netns::Pair net;
  ASSERT_TRUE(net.ok);
  ScopedEnv env;
  unset_proxies(env);
  // Another machine's cloud is reached over https: the account's token never goes in clear.
  TempDir scratch;
  std::optional<CloudFixture> cloud;
  netns::in_netns(net.b.name(), [&] {
    cloud.emplace(std::vector<std::string>{}, "10.77.0.2", test_authority_dir().path().string());
  });
  ASSERT_TRUE(cloud && cloud->started());
  const std::string base = cloud->base_url();
  ASSERT_FALSE(wevi_zivara::cloud::is_loopback_cloud_base(base));

  Authority authority;
  wevi_zivara::rt::ManualClock clock;
  wevi_zivara::net_profile::NetworkProfileCache profiles{authority.pubkey_hex(), clock};
  wevi_zivara::cloud::OfficialRelayCertCache certs;
  wevi_zivara::cloud::test::FakePin pin;
  wevi_zivara::cloud::TrustedSelfHostedAuthorities self_hosted;
  const std::string trusted_relay = "wss://10.77.0.2:" + std::to_string(cloud->port()) + "/v1/relay/";
  self_hosted.add_url(trusted_relay);
  wevi_zivara::cloud::MeshAgentEnv e;
  e.clock = &clock;
  e.clock_poll = 5ms;
  e.addrs = FixedAddrSources{}.sources();
  e.profiles = &profiles;
  e.relay_certs = &certs;
  e.key_pin = pin.pin();
  e.self_hosted = &self_hosted;
  auto backend = std::make_shared<host::NiceFakeHostBackend>(unique_name("h"));
  std::optional<wevi_zivara::cloud::CloudMeshHandle> handle;
  // The agent's thread is started from inside a, and so runs there.
  netns::in_netns(net.a.name(), [&] {
    if (!trust_ca_in_this_thread(test_authority_file(), scratch.path())) return;
    handle.emplace(wevi_zivara::cloud::spawn_cloud_mesh_agent(base, random_token(), test_registration(), backend, e));
  });
  ASSERT_TRUE(handle);
  const auto conn = cloud->wait_signal_open();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(cloud->wait_signal_messages(conn->conn, "register_device", 1));
  TraceRecorder::get().take();
  std::size_t pings = 0;
  const auto send_handled = [&](const json& msg) {
    ASSERT_TRUE(cloud->signal_send({{"json", msg}}));
    ASSERT_TRUE(cloud->signal_send({{"op", "ping"}, {"data", "p" + std::to_string(++pings)}}));
    ASSERT_TRUE(cloud->wait_signal_frames(conn->conn, "pong", pings));
  };

  const struct {
    const char* url;
    bool self_hosted;
  } refused[] = {
      {"ws://10.0.0.5:9000/v1/relay/rs-1", false},
      {"ws://127.0.0.1:9000/v1/relay/rs-2", false},
      {"ws://10.0.0.5:9000/v1/relay/rs-3", true},
      {"ws://127.0.0.1:9000/v1/relay/rs-4", true},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    send_handled(relay_open("s", c.url, random_token(), c.self_hosted));
    const auto w = agent_warnings();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_NE(w[0].find("blocked untrusted or SSRF RelayOpen target from signaling channel"), std::string::npos);
    EXPECT_NE(w[0].find(std::string("relay_ws_url=") + c.url), std::string::npos) << w[0];
    EXPECT_NE(w[0].find(c.self_hosted ? "is_self_hosted=true" : "is_self_hosted=false"), std::string::npos) << w[0];
  }
  const std::string sid = unique_name("rs-trusted");
  send_handled(relay_open(sid, trusted_relay + sid, random_token(), true));
  EXPECT_TRUE(agent_warnings().empty());
  const auto waiting = cloud->wait_relay_event("relay_waiting", "/v1/relay/" + sid);
  ASSERT_EQ(waiting.size(), 1u) << "the trusted self-hosted relay is dialled";
  EXPECT_EQ(waiting[0].value("role", ""), "host");

  handle->stop_signal->send(true);
  ASSERT_TRUE(cloud->wait_signal_frames(conn->conn, "close", 1));
  ASSERT_TRUE(cloud->script({{"cmd", "relay_close_waiting"}}));
  EXPECT_TRUE(wait_until([&] { return backend.use_count() == 1; }, 30s));
}

}  // namespace
}  // namespace wevi_test
