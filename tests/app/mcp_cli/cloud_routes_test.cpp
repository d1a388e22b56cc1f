// The command line's MCP host and the cloud, through the engine's JSON-RPC front: the
// stored cloud session (valid, expired, temporary trust), the device list's cloud rows and
// the cache's refresh (30 s freshness, one listing for calls at once, the faults that keep
// the old cache), and the routes to our host as a child process: its cloud mesh node by
// host id (the local user approves) and by peer code with its bookmark's PIN, and the
// standby private cloud's relay room by nine digits, and a relay that refuses.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/mcp_cli/cloud_credentials.hpp"
#include "cli_fake_hosts.hpp"
#include "proto/cloud/private_node.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/mcp_cloud.hpp"
#include "support/scoped_env.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/cloud_relay/relay_host_support.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/net_profile/cache.hpp"

namespace {

using namespace wevi_test::mcp_cli;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace cc = wevi_zivara::cloud;
using wevi_test::kFixturePin;

// The tests script replies for this path and count the requests made to it; the count before and
// after a step shows whether that step asked the cloud.
constexpr const char* kNodes = "/v1/mesh/nodes";
// A well-formed cache of one row. Tests compare the file with this exact text, so a rewrite with
// other bytes shows up.
constexpr const char* kOldCache = R"([{"device_id":"kept-node","display_name":"Kept"}])";

// The command line's host on its own data directory beside a test cloud. Tests put session,
// account, bookmark or cache files into that directory, script the cloud's replies, then act
// through the JSON-RPC front and check both the answer and what the cloud was asked.
class CliCloud : public FrontFixture {
 protected:
  CliCloud() {
    // The test cloud and the hosts are on loopback; a proxy taken from the environment could
    // divert requests to them.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.unset(v);
    // The profile is on disk before the cache is initialised from the same directory.
    wevi_test::write_quiet_net_profile(data());
    (void)wevi_zivara::net_profile::init_network_profile_cache(data());
  }
  void SetUp() override { ASSERT_TRUE(cloud.started()); }
  void TearDown() override {
    FrontFixture::TearDown();
    // The active lease is state of the process, not of the fixture: loading good credentials sets
    // it, so without this reset the next test would start with this one's user.
    cc::set_active_cloud_lease(std::nullopt);
  }

  fs::path data() const { return host_->data_dir(); }
  fs::path cache() const { return data() / "mesh_peers_cache.json"; }
  // A stored cloud session on `base` (the test cloud's by default) whose lease is valid,
  // or ended an hour ago, beside the cloud's authority key it is checked with.
  void sign_in(bool expired = false, std::string base = "") {
    // The key is written with every sign-in, since a stored lease is checked against it when the
    // credentials are loaded, not when the session is saved. That is why a session with an expired
    // or wrongly signed lease can still be stored here.
    wevi_test::write_file(data() / "cloud_authority_pubkey.txt", cloud.authority_pubkey_hex());
    const auto lease = cloud.sign_lease(std::string(64, 'a'), "user-1", expired);
    auto read = wevi_proto::json::read_text<wevi_proto::cloud::DeviceMeshLease>(lease.dump());
    ASSERT_TRUE(read);
    // A failed ASSERT in this helper returns from the helper alone; the test body goes on with the
    // failure recorded.
    ASSERT_TRUE(cc::save_cloud_session(
        data(), {base.empty() ? cloud.base_url() : base, wevi_proto::cloud::SecretText(token), "rt-cli", *read}));
  }
  void list_once(json script) {
    // The reply serves one request, so it does not answer a later one by accident.
    script["times"] = 1;
    ASSERT_TRUE(cloud.reply(kNodes, std::move(script)));
  }
  json devices() { return ok("wevi_list_devices", json::object()).at("devices"); }
  static json row_of(const json& rows, const std::string& id) {
    for (const auto& r : rows)
      if (r.value("host_id", "") == id) return r;
    // No such row gives a null value. Calling at() or value() on it throws, so tests that expect a
    // missing row ask is_object() instead.
    return nullptr;
  }
  void refresh() {
    // The host goes in as a parameter, not as a capture: a coroutine copies its parameters into
    // its frame, while captures stay in the lambda object, a temporary here. The bool merely gives
    // the runtime a result to hand back.
    runtime_.run([](std::shared_ptr<be::HeadlessCliMcpHost> h) -> asio::awaitable<bool> {
      co_await h->refresh_known_devices();
      co_return true;
    }(host_));
  }
  void use_private_cloud(const std::string& ws_url) {
    ASSERT_TRUE(cc::save_standby_self_hosted(data(), {ws_url, "000000000", node_key}));
  }
  std::string private_node_url() const { return wevi_test::private_node_url(cloud); }

  wevi_test::ScopedEnv env_;
  wevi_test::CloudFixture cloud;
  // Random, so finding this text in an answer or a cache row can only mean that the secret itself
  // leaked there. The same holds for the node key below.
  std::string token = "at-cli-" + wevi_test::random_token();
  std::string node_key = "node-key-" + wevi_test::random_token();
};

TEST_F(CliCloud, StoredCredentialsByLeaseAndTrustMode) {
  // With no session stored yet, the cloud's address comes from the account record and there is
  // neither token nor user.
  wevi_test::write_file(data() / "account.json",
                        json{{"cloud_url", "https://record.example"}, {"trust_mode", "trusted"}}.dump());
  auto creds = be::load_headless_cloud_credentials(data());
  EXPECT_EQ(creds.cloud_url, "https://record.example");
  EXPECT_FALSE(creds.access_token);
  EXPECT_FALSE(creds.account_user_id);

  sign_in(true);
  creds = be::load_headless_cloud_credentials(data());
  EXPECT_FALSE(creds.access_token) << "an expired lease gives no token";
  EXPECT_EQ(creds.cloud_url, "https://record.example");
  EXPECT_EQ(creds.refused, "the stored cloud sign-in was refused: device mesh lease expired or not yet valid");

  // A lease whose signature fails under the cloud's key gives no token either.
  ASSERT_TRUE(cloud.script({{"cmd", "lease"}, {"bad_signature", true}}));
  // The session is saved while the cloud signs badly, and the script after it restores good
  // signatures. The stored lease keeps its bad one, so the load that follows meets it.
  sign_in();
  ASSERT_TRUE(cloud.script({{"cmd", "lease"}}));
  creds = be::load_headless_cloud_credentials(data());
  EXPECT_FALSE(creds.access_token) << "a lease the cloud's key did not sign gives no token";
  ASSERT_TRUE(creds.refused);
  EXPECT_NE(creds.refused->find("invalid device mesh lease Ed25519 signature"), std::string::npos) << *creds.refused;

  // With a valid lease the session's own address wins over the record's, and loading also makes
  // the lease the active one.
  sign_in();
  creds = be::load_headless_cloud_credentials(data());
  EXPECT_EQ(creds.cloud_url, cloud.base_url());
  EXPECT_EQ(creds.access_token, token);
  EXPECT_EQ(creds.account_user_id, "user-1");
  ASSERT_TRUE(cc::active_cloud_lease());
  EXPECT_EQ(cc::active_cloud_lease()->user_id, "user-1");

  // The session stays valid throughout, so the trust mode alone decides: "temporary" withholds the
  // token, while "Temporary" is not taken for that mode and the token is given.
  for (const char* mode : {"Temporary", "temporary"}) {
    wevi_test::write_file(data() / "account.json", json{{"trust_mode", mode}}.dump());
    creds = be::load_headless_cloud_credentials(data());
    EXPECT_EQ(creds.access_token.has_value(), std::string(mode) == "Temporary") << mode << ": case-sensitive";
  }
}

TEST_F(CliCloud, DeviceListMergesTheCloudOnceAndConnectsANodeKnownOnlyThere) {
  wevi_test::TempDir root;
  wevi_test::ChildHost child(root.path(), HOST_FIXTURE_PATH);
  ASSERT_NE(child.start(), 0) << child.describe();
  // This bookmark shares its id with the second node listed below, which has another name and
  // address.
  save({vault::SavedHostBookmark{"bookmarked", "Saved", "127.0.0.1:1", std::nullopt, std::nullopt}});
  sign_in();
  ASSERT_TRUE(cloud.reply(
      kNodes, {{"json", json::array({wevi_test::mesh_node_json(child.host_id, child.address(), child.key_hex),
                                     wevi_test::mesh_node_json("bookmarked", "127.0.0.1:2", child.key_hex, "Dup"),
                                     wevi_test::mesh_node_json(host_->device_id(), "127.0.0.1:3", child.key_hex)})}}));

  json rows = devices();
  // One bookmark and three nodes make two rows: "bookmarked" keeps the bookmark's row, this
  // device's own id is dropped, and the child is added.
  ASSERT_EQ(rows.size(), 2u) << rows.dump();
  EXPECT_EQ(rows[0].at("host_id"), "bookmarked");
  EXPECT_EQ(rows[0].at("source"), "saved_bookmark") << "a listing never replaces a bookmark";
  EXPECT_EQ(rows[1].at("host_id"), child.host_id);
  EXPECT_EQ(rows[1].at("source"), "cloud_mesh_cache");
  EXPECT_EQ(rows[1].at("host_name"), "Fixture Desktop");
  EXPECT_EQ(rows[1].at("connected"), false);
  EXPECT_EQ(rows[0].dump().find(token), std::string::npos);
  // The cache: the listing without this device, pretty, private.
  const auto text = wevi_test::read_file(cache()).value_or("");
  EXPECT_NE(text.find("\n  {\n    \"device_id\": "), std::string::npos) << text;
  EXPECT_EQ(text.find(host_->device_id()), std::string::npos);
  EXPECT_EQ(wevi_test::file_mode(cache()), 0600u);
  const auto first = cloud.requests_for(kNodes);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at("headers").value("authorization", ""), "Bearer " + token);
  // Fresh for 30 s: the next listing asks nothing.
  EXPECT_EQ(devices(), rows);
  EXPECT_EQ(cloud.requests_for(kNodes).size(), 1u);

  // Known only to the cloud: its node, by smart connect; the local user lets it in.
  auto connecting = std::async(std::launch::async, [&] { return ok("wevi_connect", {{"host_id", child.host_id}}); });
  // The connect does not return until the host's user has answered, so it runs on another thread
  // while this one waits for the request and approves it.
  ASSERT_TRUE(child.peer().wait_output("approval requested ")) << child.describe();
  ASSERT_TRUE(child.answer_approval(true));
  const json connected = connecting.get();
  EXPECT_EQ(connected.at("host_id"), child.host_id);
  EXPECT_EQ(connected.at("transport_kind"), "direct_p2p");
  // The cache is still fresh here, yet the count goes from 1 to 2: the 30 s rule spares the device
  // list, not a connect.
  EXPECT_EQ(cloud.requests_for(kNodes).size(), 2u) << "the connect lists the mesh itself";
  rows = devices();
  EXPECT_EQ(row_of(rows, child.host_id).at("connected"), true);
  // A missing row would pass this check too, but at() in the check before it would already have
  // thrown.
  EXPECT_FALSE(row_of(rows, child.host_id).contains("source"));
}

TEST_F(CliCloud, PeerCodeFindsTheNodeAndItsBookmarksPinIsUsed) {
  wevi_test::TempDir root;
  wevi_test::ChildHost child(root.path(), HOST_FIXTURE_PATH);
  ASSERT_NE(child.start(), 0) << child.describe();
  // The bookmark's address is gone; its PIN still serves the node the cloud lists.
  save({vault::SavedHostBookmark{child.host_id, "Fixture", "127.0.0.1:1", kFixturePin, child.key_hex}});
  sign_in();
  ASSERT_TRUE(cloud.reply(
      kNodes, {{"json", json::array({wevi_test::mesh_node_json(child.host_id, child.address(), child.key_hex)})}}));
  // The code is derived from the host id, so nothing beyond the listing is needed to match it.
  const std::string code = wevi_proto::cloud::derive_peer_code(child.host_id);
  // For a code of 123456789 the two rounds type "123-456 789" and "123456789"; separators must not
  // matter.
  for (const std::string& typed : {code.substr(0, 3) + "-" + code.substr(3, 3) + " " + code.substr(6), code}) {
    SCOPED_TRACE(typed);
    const json r = ok("wevi_connect", {{"host_id", typed}});
    EXPECT_EQ(r.at("host_id"), child.host_id);
    // Disconnecting lets the second spelling make a connection of its own instead of meeting the
    // first one's.
    EXPECT_EQ(ok("wevi_disconnect", {{"host_id", child.host_id}}).at("ok"), true);
  }
  EXPECT_EQ(child.count_lines("approval requested "), 0u) << "the PIN let it in";
  // Eight digits are no peer code: nothing routes them.
  EXPECT_EQ(error_of("wevi_connect", {{"host_id", code.substr(0, 8)}}).at("code"), "CREDENTIAL_REQUIRED");
}

TEST_F(CliCloud, RefreshFaultsKeepTheOldCacheAndAnswerInTime) {
  struct Case {
    const char* what;
    json script;
    const char* cloud_error;  // what the listing's "cloud_error" begins with; none: no such member
    // The last three members have defaults, so a row names them only when it departs from a valid
    // session on a running cloud. The first row's true, false, true means signed in, lease not
    // expired, cloud down.
    bool session = true, expired = false, down = false;
  };
  const Case cases[] = {
      {"the cloud is down", json::object(), "list mesh nodes failed: ", true, false, true},
      {"slower than 3 s", {{"delay_ms", 20000}, {"json", json::array()}}, "the cloud did not answer within 3 s"},
      {"500", {{"status", 500}, {"body", "boom"}}, "list mesh nodes rejected (500 Internal Server Error): boom"},
      {"a corrupt listing", {{"body", "[{\"device_id\":"}}, "invalid mesh node list: "},
      {"an object", {{"json", {{"nodes", json::array()}}}}, "invalid mesh node list: "},
      {"an empty listing", {{"json", json::array()}}, nullptr},
      {"an expired lease: no token, no request", json::object(),
       "the stored cloud sign-in was refused: device mesh lease expired or not yet valid", true, true},
      {"signed out", json::object(), nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's session must go, or "signed out" would still find one. Removing a file
    // that is not there is no error.
    fs::remove(data() / "cloud_session.json");
    if (c.session) sign_in(c.expired, c.down ? cloud.refused_base_url() : "");
    if (!c.script.empty()) list_once(c.script);
    // Writing sets the file's time to now, so it is aged afterwards; at 60 s it is past the 30 s
    // freshness and the listing has to try a refresh.
    wevi_test::write_file(cache(), kOldCache);
    ASSERT_TRUE(wevi_test::age_file(cache(), 60s));
    const auto before = cloud.requests_for(kNodes).size();
    const auto start = std::chrono::steady_clock::now();
    const json listed = ok("wevi_list_devices", json::object());
    const json& rows = listed.at("devices");
    // The slow reply takes 20 s, so waiting for it would break the 7 s bound, while a cut at 3 s
    // leaves room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s) << "the listing is cut off after 3 s";
    if (c.cloud_error)
      EXPECT_TRUE(listed.value("cloud_error", "").starts_with(c.cloud_error)) << listed.dump();
    else
      EXPECT_FALSE(listed.contains("cloud_error")) << listed.dump();
    // Byte for byte the old file, also after the empty listing, which is no error but does not
    // wipe the known devices either.
    EXPECT_EQ(wevi_test::read_file(cache()), kOldCache);
    EXPECT_EQ(row_of(rows, "kept-node").value("host_name", ""), "Kept");
    // An expired lease gives no token, and a cloud that is down is a different address, so in
    // neither case does the test cloud see a request. The slow one counts, since it was asked
    // before the cut.
    const bool asked = c.session && !c.expired && !c.down;
    EXPECT_EQ(cloud.requests_for(kNodes).size(), before + (asked ? 1 : 0));
    // Drops what is left of this case's script before the next one.
    ASSERT_TRUE(cloud.script({{"cmd", "clear"}}));
  }
}

TEST_F(CliCloud, OversizedOrCorruptCacheAddsNothingAndTheNextListingReplacesIt) {
  // One element padded past 8 MiB, and the same element small.
  const std::string element = R"({"device_id":"big-node","display_name":"Big","pad":")";
  // Nobody is signed in during these cases, so a "big-node" row can come from the file alone. The
  // padding by itself is 8 << 20 = 8388608 bytes, and the element around it takes the file over
  // the limit; the small case shows that the element is otherwise accepted.
  const struct {
    const char* what;
    std::string text;
    bool listed;
  } cases[] = {
      {"small", "[" + element + "x\"}]", true},
      {"over 8 MiB", "[" + element + std::string(std::size_t{8} << 20, 'x') + "\"}]", false},
      {"corrupt", "[{\"device_id\":\"big-node\"", false},
      {"an object", R"({"device_id":"big-node"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    wevi_test::write_file(cache(), c.text);
    EXPECT_EQ(row_of(devices(), "big-node").is_object(), c.listed);
  }
  // A good listing replaces the corrupt file.
  sign_in();
  list_once({{"json", json::array({wevi_test::mesh_node_json("good-node", "127.0.0.1:4", std::string(64, 'b'))})}});
  // The corrupt file was written a moment ago and would count as fresh by its time, so it is aged
  // to make the listing ask.
  ASSERT_TRUE(wevi_test::age_file(cache(), 60s));
  EXPECT_EQ(row_of(devices(), "good-node").value("source", ""), "cloud_mesh_cache");
  EXPECT_EQ(wevi_test::file_mode(cache()), 0600u);
}

TEST_F(CliCloud, FreshnessAndOneListingForCallsAtOnce) {
  sign_in();
  const json one = json::array({wevi_test::mesh_node_json("node-a", "127.0.0.1:4", std::string(64, 'b'))});
  // Ages on both sides of 30 s, and one of -60 s: a file dated in the future counts as stale, or a
  // clock set back would hold up refreshes until it caught up.
  for (const auto& [age, asks] :
       std::vector<std::pair<std::chrono::seconds, bool>>{{10s, false}, {25s, false}, {31s, true}, {-60s, true}}) {
    SCOPED_TRACE(age.count());
    wevi_test::write_file(cache(), kOldCache);
    ASSERT_TRUE(wevi_test::age_file(cache(), age));
    const auto before = cloud.requests_for(kNodes).size();
    // The reply is ready even where no request is expected, so a needless refresh would show in
    // both the count and the file.
    ASSERT_TRUE(cloud.reply(kNodes, {{"json", one}, {"times", 1}}));
    refresh();
    EXPECT_EQ(cloud.requests_for(kNodes).size(), before + (asks ? 1 : 0));
    EXPECT_EQ(wevi_test::read_file(cache()) == kOldCache, !asks);
    // In the fresh cases the reply was never used and would otherwise remain for the next round.
    ASSERT_TRUE(cloud.script({{"cmd", "clear"}}));
  }
  // Five refreshes at once while the cloud takes its time: one listing.
  ASSERT_TRUE(wevi_test::age_file(cache(), 60s));
  const auto before = cloud.requests_for(kNodes).size();
  // The 1.5 s delay keeps the first listing open while the other four calls arrive. The reply has
  // no limit on its uses, so a second listing would be served and counted, not fail.
  ASSERT_TRUE(cloud.reply(kNodes, {{"json", one}, {"delay_ms", 1500}}));
  std::vector<std::future<bool>> running;
  for (int i = 0; i < 5; ++i)
    running.push_back(runtime_.start([](std::shared_ptr<be::HeadlessCliMcpHost> h) -> asio::awaitable<bool> {
      co_await h->refresh_known_devices();
      co_return true;
    }(host_)));
  // All five calls must finish, including those that did not make the request themselves.
  for (auto& r : running) EXPECT_TRUE(r.get());
  EXPECT_EQ(cloud.requests_for(kNodes).size(), before + 1);
}

TEST_F(CliCloud, NineDigitsReachTheHostInThePrivateCloudsRoom) {
  wevi_test::RelayHostStage host(cloud);
  // No cloud session is stored, so the private cloud is the route under test.
  use_private_cloud(private_node_url());
  // The private cloud lists no peer that matches: the nine digits name a room.
  ASSERT_TRUE(wevi_test::host_in_private_room(cloud, host, node_key, "314159265")) << host.describe();
  // The host's room is 314159265, and it is typed here with spaces.
  auto connecting = std::async(std::launch::async, [&] { return ok("wevi_connect", {{"host_id", "314 159 265"}}); });
  ASSERT_TRUE(host.host().peer().wait_output("approval requested ")) << host.describe();
  ASSERT_TRUE(host.host().answer_approval(true));
  const json r = connecting.get();
  EXPECT_EQ(r.at("host_id"), host.host_id());
  EXPECT_EQ(r.at("transport_kind"), "self_hosted_relay");
  EXPECT_EQ(r.dump().find(node_key), std::string::npos);
  // The private cloud's peer list was asked as well, though the digits led to a room.
  EXPECT_FALSE(cloud.requests_for("/v1/self-hosted/peers").empty());
}

TEST_F(CliCloud, APrivateCloudPeerWithItsBookmarksPinAndPinnedKey) {
  wevi_test::TempDir root;
  wevi_test::ChildHost child(root.path(), HOST_FIXTURE_PATH);
  ASSERT_NE(child.start(), 0) << child.describe();
  use_private_cloud(private_node_url());
  ASSERT_TRUE(wevi_test::serve_private_peers(
      cloud, node_key, json::array({wevi_test::private_peer_json(child.host_id, child.address())})));
  const auto other = wevi_zivara::e2ee::Ed25519Keypair::generate();
  // A second, valid key that is not the host's, so the failing round differs from the good one in
  // the pinned key alone.
  ASSERT_TRUE(other);
  // The bookmark's address is gone: its PIN serves the peer, its pinned key is checked.
  for (const auto& [key, admitted] :
       std::vector<std::pair<std::string, bool>>{{child.key_hex, true}, {other->public_key_hex(), false}}) {
    SCOPED_TRACE(admitted ? "the host's key" : "another key");
    save({vault::SavedHostBookmark{child.host_id, "Fixture", "127.0.0.1:1", kFixturePin, key}});
    // The plain call, since ok() would record a failure in the round that expects an error.
    const json r = call("wevi_connect", {{"host_id", child.host_id}});
    if (admitted) {
      EXPECT_EQ(r.at("structuredContent").value("host_id", ""), child.host_id) << r.dump();
      EXPECT_EQ(ok("wevi_disconnect", {{"host_id", child.host_id}}).at("ok"), true);
    } else {
      EXPECT_EQ(r.at("structuredContent").at("error").at("code"), "HOST_IDENTITY_MISMATCH") << r.dump();
      // A host with the wrong key must not stay in the client table.
      EXPECT_TRUE(host_->list_connected_clients().empty());
    }
  }
  // Neither round troubles the local user: the PIN admits the first, and the second fails on the
  // key without a request for approval.
  EXPECT_EQ(child.count_lines("approval requested "), 0u);
  const auto asked = cloud.requests_for("/v1/self-hosted/peers");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().at("headers").value("x-wevi-relay-key", ""), node_key);
}

TEST_F(CliCloud, ARefusingRelayNamesItsRouteAndHidesItsKey) {
  use_private_cloud("ws://127.0.0.1:" + cloud.refused_base_url().substr(cloud.refused_base_url().rfind(':') + 1));
  const json e = error_of("wevi_connect", {{"host_id", "271-828-182"}});
  // The whole object is compared, so any further member would fail the test. The id is returned as
  // typed, hyphens included.
  EXPECT_EQ(e.at("details"), json({{"host_id", "271-828-182"}, {"route", "private_relay_room"}})) << e.dump();
  EXPECT_EQ(e.dump().find(node_key), std::string::npos) << e.dump();
  EXPECT_FALSE(e.at("message").get<std::string>().empty());
}

}  // namespace
