// ensure_zivara_app_ready through the real dispatcher against our hosts as
// child processes (and, signed in, the test cloud's mesh listing): a link that
// names another host's address gets neither the bookmark's PIN nor the
// session and fails with the mismatch text; the bookmark's address and PIN,
// the registered client, the signed-out fallback, a host whose person answers
// after the first try's bound, the pinned key check, the mesh path with and
// without a matching node, and a malformed link.
#include <thread>

#include "app/commands/connect/launch_ready.hpp"
#include "connect_test.hpp"
#include "proto/json/record.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/ports.hpp"
#include "support/race_kept_local.hpp"
#include "zivara/client/tickets.hpp"

namespace {

using namespace std::chrono_literals;
using namespace wevi_test::connect_commands;
using wevi_test::ChildHost;
using wevi_test::ConnectStage;

constexpr const char* kPackage = "com.example.game";

// Smart connect kept on this machine: no hole punching (public STUN), no LAN broadcasts.
wevi_zivara_app_lib::commands::LaunchEnv local_launch_env() {
  wevi_zivara_app_lib::commands::LaunchEnv env;
  wevi_test::without_hole_punching(env.smart_connect);
  wevi_test::without_lan_broadcasts(env.smart_connect);
  return env;
}

json link(const std::string& host, std::optional<std::string> addr = std::nullopt) {
  json l{{"host", host}, {"target", "display-0"}, {"package_name", kPackage}, {"standalone", true}};
  if (addr) l["addr"] = *addr;
  return {{"launch", l}};
}

class LaunchReady : public StageTest {
 protected:
  LaunchReady() : StageTest(local_launch_env()) {}
  void bookmark(const ChildHost& host, std::string addr, std::optional<std::string> key) {
    (void)stage.state().bookmarks.with([&](auto& list) {
      list.push_back(SavedHostBookmark{host.host_id, "Saved", std::move(addr), kPin, std::move(key)});
    });
  }
  // The host's security audit lines about a PIN it was given (verified or not).
  static std::size_t pin_audits(const ChildHost& host) {
    const std::string log = wevi_test::file_text(host.data_dir() / "security_audit.jsonl");
    std::size_t n = 0;
    for (auto at = log.find("\"auth_pin_"); at != std::string::npos; at = log.find("\"auth_pin_", at + 1)) ++n;
    return n;
  }
  void sign_in(const wevi_test::CloudFixture& cloud) {
    (void)stage.state().account.with([&](auto& a) {
      a.signed_in = true;
      a.cloud_url = cloud.base_url();
      a.access_token = "test-access-token";
    });
  }
  static json node(const std::string& device_id, const std::string& display_name, const ChildHost& at) {
    wevi_proto::cloud::MeshNodeSummary n;
    n.device_id = device_id;
    n.display_name = display_name;
    n.os_platform = "linux";
    n.online = true;
    n.wrp_port = at.port;
    n.lan_addrs = {at.address()};
    return json::parse(wevi_proto::json::write_text(n));
  }
};

// The link names host A but gives host B's address: B is dialled without A's
// PIN (B's audit shows no PIN at all), B's prompt is never shown, and the
// command fails with the mismatch text, keeping nothing.
TEST_F(LaunchReady, ALinkToAnotherHostsAddressGetsNoPinAndIsRefused) {
  ChildHost* a = stage.start_host(hs::asks_each_time());
  ChildHost* b = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(a && b) << stage.failures();
  bookmark(*a, a->address(), a->key_hex);
  const auto answer = stage.call("ensure_zivara_app_ready", link(a->host_id, b->address()));
  EXPECT_EQ(error_of(answer),
            "HOST_IDENTITY_MISMATCH: 目标设备标识不匹配（期望 " + a->host_id + "，实际 " + b->host_id + "）");
  EXPECT_EQ(pin_audits(*b), 0u) << wevi_test::file_text(b->data_dir() / "security_audit.jsonl");
  EXPECT_TRUE(b->connected_names().empty()) << b->describe();
  EXPECT_TRUE(stage.events().empty()) << "no prompt for the other host";
  EXPECT_EQ(registered_count(), 0u);
  EXPECT_FALSE(stage.state().lookup_authorized_session_lease(a->host_id));
  EXPECT_FALSE(stage.state().lookup_authorized_session_lease(b->host_id));
  EXPECT_TRUE(a->connected_names().empty());
}

// Without an address in the link, the bookmark's address and PIN are used
// (also when the link repeats that address); the registered client serves
// the next link without a connect.
TEST_F(LaunchReady, TheBookmarksAddressGetsItsPinAndTheClientIsKept) {
  for (const bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "the link repeats the address" : "no address in the link");
    ChildHost* host = stage.start_host(hs::asks_each_time());
    ASSERT_TRUE(host) << stage.failures();
    bookmark(*host, host->address(), host->key_hex);
    const auto addr = repeated ? std::optional(host->address()) : std::nullopt;
    const json view = ok(stage.call("ensure_zivara_app_ready", link(host->host_id, addr)));
    EXPECT_EQ(view.at("host_id"), host->host_id);
    EXPECT_EQ(view.at("addr"), host->address());
    EXPECT_EQ(view.at("connected"), true);
    EXPECT_FALSE(view.at("targets").empty());
    EXPECT_EQ(pin_audits(*host), 1u) << "the PIN went to the bookmark's address";
    ASSERT_TRUE(registered(host->host_id));
    const auto lease = stage.state().lookup_authorized_session_lease(host->host_id);
    ASSERT_TRUE(lease);
    EXPECT_FALSE(lease->sealed_pin) << "a launch's lease holds no PIN";
    // The next link finds the client registered: no second session.
    ok(stage.call("ensure_zivara_app_ready", link(host->host_id, addr)));
    EXPECT_EQ(host->connected_names_once(1).size(), 1u) << host->describe();
  }
}

// The address the host's session lease holds vouches as its bookmark's does.
TEST_F(LaunchReady, TheSessionLeasesAddressGetsTheBookmarksPin) {
  ChildHost* host = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(host) << stage.failures();
  ok(stage.call("connect_zivara_host", {{"addr", host->address()}, {"securityPin", kPin}, {"remember", false}}));
  const auto first = registered(host->host_id);
  ASSERT_TRUE(first);
  first->disconnect();
  stage.state().clients->remove(host->host_id);
  ASSERT_TRUE(wevi_test::wait_until([&] { return host->disconnected_lines() == 1; })) << host->describe();
  // Without the ticket of that session the host needs the PIN again.
  wevi_zivara::client::clear_cached_reconnect_ticket(host->address(), host->host_id);
  bookmark(*host, "127.0.0.1:" + std::to_string(wevi_test::free_port()), host->key_hex);
  ok(stage.call("ensure_zivara_app_ready", link(host->host_id, host->address())));
  EXPECT_EQ(pin_audits(*host), 2u) << wevi_test::file_text(host->data_dir() / "security_audit.jsonl");
  EXPECT_TRUE(registered(host->host_id));
}

TEST_F(LaunchReady, ABookmarkKeyTheHostDoesNotHoldRefusesAndDisconnects) {
  ChildHost* host = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(host) << stage.failures();
  const std::string wrong(64, 'b');
  bookmark(*host, host->address(), wrong);
  EXPECT_EQ(error_of(stage.call("ensure_zivara_app_ready", link(host->host_id))),
            "HOST_IDENTITY_MISMATCH: expected pinned host key " + wrong + ", got " + host->key_hex);
  EXPECT_EQ(registered_count(), 0u);
  EXPECT_FALSE(stage.state().lookup_authorized_session_lease(host->host_id));
  EXPECT_TRUE(wevi_test::wait_until([&] { return host->disconnected_lines() == 1; })) << host->describe();
}

// The link's address reaches a host that asks its person, who answers after
// the first try's bound: that answer ends the launch's connect. The person is
// asked once, and an Allow gives the session they allowed.
TEST_F(LaunchReady, AHostThatAsksItsPersonIsWaitedForPastTheFirstTrysBound) {
  for (const bool approve : {true, false}) {
    SCOPED_TRACE(approve ? "allowed" : "denied");
    ChildHost* host = stage.start_host(hs::asks_each_time());
    ASSERT_TRUE(host) << stage.failures();
    const auto began = std::chrono::steady_clock::now();
    auto answer = stage.start("ensure_zivara_app_ready", link(host->host_id, host->address()));
    ASSERT_TRUE(wevi_test::wait_until([&] { return host->count_lines("approval requested ") == 1; }))
        << host->describe();
    // The person takes longer than the first try's bound to answer.
    std::this_thread::sleep_until(began + 2 * wevi_zivara_app_lib::commands::kLaunchDirectTryLimit);
    ASSERT_TRUE(host->answer_approval(approve)) << host->describe();
    const auto got = ConnectStage::wait(answer);
    if (approve) {
      EXPECT_EQ(ok(got).at("connected"), true);
      EXPECT_TRUE(registered(host->host_id));
      EXPECT_EQ(host->connected_names_once(1).size(), 1u) << host->describe();
      EXPECT_EQ(host->disconnected_lines(), 0u) << host->describe();
    } else {
      EXPECT_EQ(error_of(got), "manual_rejected: 被控端已拒绝或超时未确认本次远控申请");
      EXPECT_FALSE(registered(host->host_id));
      EXPECT_TRUE(host->connected_names().empty()) << host->describe();
    }
    EXPECT_EQ(host->count_lines("approval requested "), 1u) << "the person was asked again\n" << host->describe();
  }
}

// Signed out with no known address: the host id itself is dialled, and the
// text of that connect is the answer.
TEST_F(LaunchReady, SignedOutWithoutAnAddressDialsTheHostIdItself) {
  const std::string unreachable = "127.0.0.1:" + std::to_string(wevi_test::free_port());
  EXPECT_EQ(error_of(stage.call("ensure_zivara_app_ready", link(unreachable))),
            "failed to connect to " + unreachable + ": Connection refused");
  // An address without a port is no direct address: the host id is dialled instead.
  EXPECT_EQ(error_of(stage.call("ensure_zivara_app_ready", link(unreachable, "127.0.0.1"))),
            "failed to connect to " + unreachable + ": Connection refused");
  EXPECT_EQ(registered_count(), 0u);
}

TEST_F(LaunchReady, AMalformedLinkIsRefusedBeforeAnythingHappens) {
  const auto before = std::distance(std::filesystem::directory_iterator(stage.data_dir()), {});
  struct Case {
    json args;
    std::string text;
  };
  const Case cases[] = {
      {json::object(),
       "invalid args `launch` for command `ensure_zivara_app_ready`: command ensure_zivara_app_ready missing required "
       "key launch"},
      {{{"launch", "weviremote://launch?host=h&target=t&pkg=a.b"}},
       "invalid args `launch` for command `ensure_zivara_app_ready`: invalid type: string "
       "\"weviremote://launch?host=h&target=t&pkg=a.b\", expected struct ZivaraAppLaunchUri"},
      {{{"launch", {{"target", "t"}, {"package_name", "a.b"}, {"standalone", true}}}},
       "invalid args `launch` for command `ensure_zivara_app_ready`: missing field `host`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(stage.call("ensure_zivara_app_ready", c.args)), c.text);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(stage.data_dir()), {}), before) << "nothing written";
  EXPECT_EQ(registered_count(), 0u);
}

// Signed in, past an unreachable bookmark address: the account's mesh node of
// the host, reached by smart connect, gets the bookmark's PIN.
TEST_F(LaunchReady, SignedInTheMeshNodeOfTheHostIsUsedWithThePin) {
  wevi_test::CloudFixture cloud;
  ASSERT_TRUE(cloud.started());
  ChildHost* host = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(host) << stage.failures();
  bookmark(*host, "127.0.0.1:" + std::to_string(wevi_test::free_port()), host->key_hex);
  sign_in(cloud);
  ASSERT_TRUE(cloud.reply("/v1/mesh/nodes", {{"json", json::array({node(host->host_id, "Desk", *host)})}}));
  const json view = ok(stage.call("ensure_zivara_app_ready", link(host->host_id)));
  EXPECT_EQ(view.at("host_id"), host->host_id);
  EXPECT_EQ(pin_audits(*host), 1u);
  EXPECT_EQ(registered_count(), 1u);
  const auto listed = cloud.requests_for("/v1/mesh/nodes");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("headers").value("authorization", ""), "Bearer test-access-token");
}

// An earlier node whose display name is the link's host is chosen over a later
// node of that device id; it is another host, refused without being dialled.
TEST_F(LaunchReady, SignedInANodeNamedLikeTheHostIsAnotherHostAndRefused) {
  wevi_test::CloudFixture cloud;
  ASSERT_TRUE(cloud.started());
  ChildHost* a = stage.start_host(hs::asks_each_time());
  ChildHost* b = stage.start_host(hs::asks_each_time());
  ASSERT_TRUE(a && b) << stage.failures();
  bookmark(*a, "127.0.0.1:" + std::to_string(wevi_test::free_port()), a->key_hex);
  sign_in(cloud);
  ASSERT_TRUE(cloud.reply("/v1/mesh/nodes",
                          {{"json", json::array({node(b->host_id, a->host_id, *b), node(a->host_id, "A", *a)})}}));
  EXPECT_EQ(error_of(stage.call("ensure_zivara_app_ready", link(a->host_id))),
            "HOST_IDENTITY_MISMATCH: 目标设备标识不匹配（期望 " + a->host_id + "，实际 " + b->host_id + "）");
  EXPECT_EQ(pin_audits(*b), 0u);
  EXPECT_TRUE(a->connected_names().empty());
  EXPECT_EQ(registered_count(), 0u);
}

TEST_F(LaunchReady, SignedInNoMatchingNodeNamesTheHostAsGiven) {
  wevi_test::CloudFixture cloud;
  ASSERT_TRUE(cloud.started());
  sign_in(cloud);
  ASSERT_TRUE(cloud.reply("/v1/mesh/nodes", {{"json", json::array()}, {"times", 1}}));
  EXPECT_EQ(error_of(stage.call("ensure_zivara_app_ready", link("Living Room PC"))),
            "host 'Living Room PC' is unreachable directly and not found under your Wevi account mesh");
  ASSERT_TRUE(cloud.reply("/v1/mesh/nodes", {{"status", 503}, {"body", "down"}}));
  EXPECT_EQ(error_of(stage.call("ensure_zivara_app_ready", link("Living Room PC"))),
            "list mesh nodes rejected (503 Service Unavailable): down");
}

}  // namespace
