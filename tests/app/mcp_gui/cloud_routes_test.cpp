// The graphical application's MCP host and the cloud, against the test cloud and our host
// as child processes: the device list with a session, a lease, a bookmark and the cloud's
// rows (each host once, the right "source"), the refresh's freshness and its single
// listing for calls at once, and the connect routes: the cloud's node with the PIN of its
// bookmark (by host id and by peer code), the lease's node without the cloud or with the
// cloud down, the private cloud's relay room by nine digits, and the faults' errors.
#include <fcntl.h>
#include <unistd.h>

#include "app/mcp/fd_credential.hpp"
#include "gui_fixture.hpp"
#include "proto/cloud/private_node.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/mcp_cloud.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/cloud_relay/relay_host_support.hpp"
#include "zivara/rt/timeout.hpp"

namespace mcp_gui_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace cc = wevi_zivara::cloud;

// Scripted replies and request counts in these tests are keyed by this path, so the number of
// requests recorded for it is the number of listings the application made.
constexpr const char* kNodes = "/v1/mesh/nodes";

// Each test scripts the cloud fixture, puts a session or a private cloud's settings straight into
// state_, and then drives host_. Nothing goes through a sign-in dialogue, so the fixture's request
// log holds what the refresh and connect calls caused.
class GuiCloud : public GuiHostTest {
 protected:
  GuiCloud() {
    // A proxy set in the developer's shell could take the loopback requests away from the fixture.
    // Both spellings are unset, since HTTP clients differ in which one they read.
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.unset(v);
  }
  void SetUp() override { ASSERT_TRUE(cloud.started()); }
  // The active cloud lease is set through a free function, not through state_, so a fresh state_
  // would not reset it and one test's lease could reach the next.
  void TearDown() override { cc::set_active_cloud_lease(std::nullopt); }

  fs::path cache() const { return data() / "mesh_peers_cache.json"; }
  // An empty base means the running fixture. Token and address are written on each call, so
  // calling this again also undoes an earlier sign_out or a blanked token.
  void sign_in(std::string base = "") {
    (void)state_->account.with([&](AccountSessionView& a) {
      a.signed_in = true;
      a.cloud_url = base.empty() ? cloud.base_url() : base;
      a.access_token = token;
    });
  }
  // The whole view is replaced, so the address and the token go together with the signed_in flag.
  void sign_out() {
    (void)state_->account.with([](AccountSessionView& a) { a = AccountSessionView{}; });
  }
  // The reply has no "times" and so serves repeated listings; the test by id and by peer code
  // needs two from one call.
  void list_nodes(json nodes) { ASSERT_TRUE(cloud.reply(kNodes, {{"json", std::move(nodes)}})); }
  // The host is taken by value so that the coroutine frame keeps it alive while it runs from
  // start(). The true result means only that the refresh ended, not that the cloud answered: it is
  // also true after a fault.
  static asio::awaitable<bool> refreshed(std::shared_ptr<mcp::GuiMcpBackendHost> h) {
    co_await h->refresh_known_devices();
    co_return true;
  }
  void refresh() { run(refreshed(host_)); }
  std::vector<json> devices() {
    refresh();
    return host_->list_known_devices();
  }
  // A missing row comes back as JSON null, which callers tell from a found one with is_object().
  // The default in value() lets a row without "host_id" be passed over instead of throwing.
  static json row_of(const std::vector<json>& rows, const std::string& id) {
    for (const auto& r : rows)
      if (r.value("host_id", "") == id) return r;
    return nullptr;
  }
  std::string private_node_url() const { return wevi_test::private_node_url(cloud); }
  void use_private_cloud(const std::string& ws_url) {
    // The key must be the same node_key that the test hands to the fixture's private room or peer
    // list.
    const cc::StandbySelfHostedConfig config{ws_url, "000000000", node_key};
    (void)state_->standby_config.with([&](auto& slot) { slot = config; });
  }
  // The launcher's one-shot PIN for `id` (WEVI_MCP_CRED_FD).
  void hand_pin(const std::string& id) {
    // The small credential fits in the pipe's buffer, so writing it before anyone reads does not
    // block. The write end is closed before the hand-over, so a reader that reads to the end gets
    // there.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string credential = json{{"host_id", id}, {"pin", kFixturePin}}.dump();
    ASSERT_EQ(::write(fds[1], credential.data(), credential.size()), static_cast<ssize_t>(credential.size()));
    ::close(fds[1]);
    // The read end travels as a number in the variable and is not closed here. The variable must
    // be set before take_fd_credential_from_env() runs.
    env_.set(mcp::kMcpCredFdVariable, std::to_string(fds[0]));
    mcp::take_fd_credential_from_env();
  }

  wevi_test::CloudFixture cloud;
  // Random per test, so finding this text in a row or an error can only mean that the token itself
  // got there.
  std::string token = "at-gui-" + wevi_test::random_token();
  std::string node_key = "node-key-" + wevi_test::random_token();
};

TEST_F(GuiCloud, EachSourceOnceWithItsSource) {
  auto& live = start_host();
  auto& leased = start_host();
  // Both hosts need a bookmark to be connected at all; the list is replaced further down, once
  // their leases exist.
  add_bookmark(live.bookmark());
  add_bookmark(leased.bookmark());
  ASSERT_TRUE(connect(live.host_id));
  ASSERT_TRUE(connect(leased.host_id));
  ASSERT_TRUE(host_->disconnect_device(leased.host_id));
  // The leased host is known by its lease only; a third by its bookmark.
  (void)state_->bookmarks.with([](auto& list) {
    list.clear();
    list.push_back({"bookmarked", "Saved", "127.0.0.1:1", std::nullopt, std::nullopt});
  });
  sign_in();
  // Five nodes are listed but four rows are expected: three ids are already known locally and must
  // merge with their rows, one is new, and the application's own device_id must be dropped.
  json listing = json::array();
  for (const std::string& id :
       {live.host_id, leased.host_id, std::string("bookmarked"), std::string("cloud-only"), state_->device_id})
    listing.push_back(wevi_test::mesh_node_json(id, "127.0.0.1:9", live.key_hex, "cloud " + id));
  list_nodes(listing);

  const auto rows = devices();
  ASSERT_EQ(rows.size(), 4u) << json(rows).dump();
  // The order is checked too: live session, lease, bookmark, cloud. A host known in several ways
  // takes the first that fits, so the live host, which the cloud lists as well, has no source at
  // all.
  const struct {
    std::string id;
    json source;
  } want[] = {{live.host_id, nullptr},
              {leased.host_id, "authorized_session_lease"},
              {"bookmarked", "saved_bookmark"},
              {"cloud-only", "cloud_mesh_cache"}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(rows[i].at("host_id"), want[i].id);
    EXPECT_EQ(rows[i].contains("source") ? rows[i].at("source") : json(nullptr), want[i].source);
  }
  EXPECT_EQ(rows[3].at("host_name"), "cloud cloud-only");
  EXPECT_EQ(rows[0].at("connected"), true);
  EXPECT_EQ(json(rows).dump().find(token), std::string::npos);
  EXPECT_EQ(wevi_test::file_mode(cache()), 0600u);
  // The application's own node is left out of the file itself, not just out of the rows built from
  // it.
  EXPECT_EQ(wevi_test::read_file(cache()).value_or("").find(state_->device_id), std::string::npos);
  EXPECT_EQ(cloud.requests_for(kNodes).size(), 1u);
  // Within 30 s nothing is asked again: the same rows, but for the live session's round
  // trip, which is measured anew.
  const auto unmeasured = [](std::vector<json> list) {
    for (auto& r : list) r.erase("rtt_ms");
    return list;
  };
  EXPECT_EQ(unmeasured(devices()), unmeasured(rows));
  EXPECT_EQ(cloud.requests_for(kNodes).size(), 1u);
}

TEST_F(GuiCloud, CallsAtOnceShareOneListingAndFaultsKeepTheCache) {
  sign_in();
  const std::string old_cache = R"([{"device_id":"kept-node"}])";
  // The 1.5 s delay holds the first listing open while the other four calls arrive, so they have
  // to join it.
  ASSERT_TRUE(cloud.reply(
      kNodes,
      {{"json", json::array({wevi_test::mesh_node_json("n", "127.0.0.1:9", "")})}, {"delay_ms", 1500}, {"times", 1}}));
  wevi_test::write_file(cache(), old_cache);
  // A file 60 s old is past the 30 s of freshness. A newer one would satisfy the refresh and
  // nothing would be asked.
  ASSERT_TRUE(wevi_test::age_file(cache(), 60s));
  std::vector<std::future<bool>> running;
  for (int i = 0; i < 5; ++i) running.push_back(start(refreshed(host_)));
  for (auto& r : running) EXPECT_TRUE(r.get());
  EXPECT_EQ(cloud.requests_for(kNodes).size(), 1u);
  EXPECT_NE(wevi_test::read_file(cache()), old_cache);

  // An empty script means that no reply is set and the base makes the fault. "blank" is no address
  // but a marker, on which the loop overwrites the token with spaces.
  const struct {
    const char* what;
    json script;
    std::string base;
  } faults[] = {
      {"down", json::object(), cloud.refused_base_url()},
      {"slower than 3 s", {{"delay_ms", 20000}, {"json", json::array()}}, ""},
      {"500", {{"status", 500}, {"body", "boom"}}, ""},
      {"corrupt", {{"body", "[{\"device_id\""}}, ""},
      {"a blank token", json::object(), "blank"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.what);
    // This has to come before the token is blanked, because sign_in writes the good token back.
    sign_in(f.base == "blank" ? "" : f.base);
    if (f.base == "blank") (void)state_->account.with([](AccountSessionView& a) { a.access_token = "  "; });
    if (!f.script.empty()) {
      json s = f.script;
      s["times"] = 1;
      ASSERT_TRUE(cloud.reply(kNodes, s));
    }
    wevi_test::write_file(cache(), old_cache);
    ASSERT_TRUE(wevi_test::age_file(cache(), 60s));
    const auto began = std::chrono::steady_clock::now();
    const auto rows = devices();
    // The slow reply would take 20 s, so ending within 7 s shows that the refresh gave up by
    // itself.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 7s);
    EXPECT_EQ(wevi_test::read_file(cache()), old_cache);
    // The old row is still served although the file is past its freshness: after a fault, stale
    // devices are better than none.
    EXPECT_TRUE(row_of(rows, "kept-node").is_object());
    ASSERT_TRUE(cloud.script({{"cmd", "clear"}}));
  }
}

TEST_F(GuiCloud, ACancelledRefreshLetsTheWaitingOneListItself) {
  sign_in();
  // The order of the two replies matters: the first request is never answered, and the next one
  // gets the list.
  ASSERT_TRUE(cloud.reply(kNodes, {{"mode", "never"}, {"times", 1}}));
  list_nodes(json::array({wevi_test::mesh_node_json("after-cancel", "127.0.0.1:9", "")}));
  // The first caller gives up after 300 ms (as a cancelled agent call does); the second
  // waits for the first one's listing, then lists for itself.
  auto cancelled = start([](std::shared_ptr<mcp::GuiMcpBackendHost> h) -> asio::awaitable<bool> {
    // The host comes in as a parameter, not a capture, because the lambda is a temporary: its
    // captures would be gone when the coroutine resumes, while parameters live in the frame.
    auto refresh = refreshed(std::move(h));
    co_return (co_await wevi_zivara::rt::with_timeout(std::move(refresh), 300ms)).has_value();
  }(host_));
  // Starting the second caller only after the first request has arrived makes sure it finds a
  // listing in flight.
  ASSERT_TRUE(cloud.wait_requests(kNodes, 1));
  auto waiting = start(refreshed(host_));
  EXPECT_FALSE(cancelled.get()) << "cut off";
  EXPECT_TRUE(cloud.wait_closed(kNodes)) << "the abandoned listing's connection is closed";
  EXPECT_TRUE(waiting.get());
  // One request was abandoned and one is the waiting caller's own; the first caller's cancellation
  // is not passed on as a result.
  EXPECT_EQ(cloud.requests_for(kNodes).size(), 2u);
  EXPECT_NE(wevi_test::read_file(cache()).value_or("").find("after-cancel"), std::string::npos);
}

TEST_F(GuiCloud, CloudNodeByIdAndByPeerCodeWithItsBookmarksPin) {
  auto& host = start_host();
  sign_in();
  list_nodes(json::array({wevi_test::mesh_node_json(host.host_id, host.address(), host.key_hex)}));
  // The bookmark's address is gone; its PIN serves the node the cloud lists.
  add_bookmark({host.host_id, "Fixture", "127.0.0.1:1", kFixturePin, host.key_hex});
  const std::string code = wevi_proto::cloud::derive_peer_code(host.host_id);
  // The code is asked for with separators, as a person might type it: 123456789 would become "123
  // 456-789". Both spellings must lead to the same host.
  for (const std::string& asked : {host.host_id, code.substr(0, 3) + " " + code.substr(3, 3) + "-" + code.substr(6)}) {
    SCOPED_TRACE(asked);
    auto client = connect(asked);
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ((*client)->identity.host_id, host.host_id);
    // The lease is kept under the host id even when the peer code was asked for.
    const auto lease = state_->lookup_authorized_session_lease(host.host_id);
    ASSERT_TRUE(lease && lease->mesh_node);
    EXPECT_EQ(lease->mesh_node->device_id, host.host_id);
    EXPECT_EQ(state_->unseal_lease_pin(*lease), kFixturePin);
    // Session and lease both go, or the second round could be served from them without the cloud.
    ASSERT_TRUE(host_->disconnect_device(host.host_id));
    state_->remove_authorized_session_lease(host.host_id);
  }
  EXPECT_EQ(host.count_lines("approval requested "), 0u);
  // One listing for each connect: the second does not settle for the cache the first has just
  // written.
  EXPECT_EQ(cloud.requests_for(kNodes).size(), 2u);
  EXPECT_NE(wevi_test::read_file(cache()).value_or("").find(host.host_id), std::string::npos);
}

TEST_F(GuiCloud, LeaseNodeWithoutTheCloudOrWithItDown) {
  auto& host = start_host();
  sign_in();
  list_nodes(json::array({wevi_test::mesh_node_json(host.host_id, host.address(), host.key_hex)}));
  // Nothing answers at the bookmark's address, so this first connect has to use the cloud's node,
  // which the lease then keeps.
  add_bookmark({host.host_id, "Fixture", "127.0.0.1:1", kFixturePin, std::nullopt});
  ASSERT_TRUE(connect(host.host_id));
  ASSERT_TRUE(host_->disconnect_device(host.host_id));
  (void)state_->bookmarks.with([](auto& list) { list.clear(); });
  // With the bookmark and the cache file gone, the lease is the one record left that leads to the
  // host.
  fs::remove(cache());
  for (const bool down : {false, true}) {
    SCOPED_TRACE(down ? "the cloud down" : "signed out");
    if (down)
      sign_in(cloud.refused_base_url());
    else
      sign_out();
    auto client = connect(host.host_id);
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ((*client)->identity.host_id, host.host_id);
    ASSERT_TRUE(host_->disconnect_device(host.host_id));
  }
  EXPECT_EQ(host.count_lines("approval requested "), 0u) << "the lease's sealed PIN was offered";
}

TEST_F(GuiCloud, NineDigitsThroughThePrivateCloudsRoom) {
  wevi_test::RelayHostStage host(cloud);
  use_private_cloud(private_node_url());
  // The host has to be in the room before the connect, which would otherwise find nobody there.
  ASSERT_TRUE(wevi_test::host_in_private_room(cloud, host, node_key, "314159265")) << host.describe();
  hand_pin("314 159 265");
  auto client = connect("314 159 265");
  ASSERT_TRUE(client) << client.error().message;
  // The session carries the host's own id, not the nine digits it was reached by.
  EXPECT_EQ((*client)->identity.host_id, host.host_id());
  EXPECT_EQ(host.host().count_lines("approval requested "), 0u);
  EXPECT_FALSE(cloud.requests_for("/v1/self-hosted/peers").empty());
}

TEST_F(GuiCloud, APrivateCloudPeerWithTheBookmarksPin) {
  auto& host = start_host();
  use_private_cloud(private_node_url());
  // There is no account session here; the host's working address comes from this peer list and the
  // PIN from the bookmark.
  ASSERT_TRUE(wevi_test::serve_private_peers(
      cloud, node_key, json::array({wevi_test::private_peer_json(host.host_id, host.address())})));
  add_bookmark({host.host_id, "Fixture", "127.0.0.1:1", kFixturePin, host.key_hex});
  auto client = connect(host.host_id);
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_EQ((*client)->identity.host_id, host.host_id);
  const auto lease = state_->lookup_authorized_session_lease(host.host_id);
  ASSERT_TRUE(lease && lease->mesh_node);
  // For a private cloud, the node's user_id is a scope derived from the node key.
  EXPECT_EQ(lease->mesh_node->user_id, wevi_proto::cloud::private_node_scope_id(node_key));
  EXPECT_EQ(host.count_lines("approval requested "), 0u);
}

TEST_F(GuiCloud, FailedRoutesNameRouteAndHostNotTheirSecrets) {
  // A relay that refuses, for nine digits.
  const std::string refused_port = cloud.refused_base_url().substr(cloud.refused_base_url().rfind(':') + 1);
  // The port is what follows the last colon of the refused address, so the colon after the scheme
  // does not matter.
  use_private_cloud("ws://127.0.0.1:" + refused_port);
  auto failed = connect("271828182");
  ASSERT_FALSE(failed);
  // The details are compared as a whole, so an added field fails the test as well as a wrong one.
  EXPECT_EQ(failed.error().details, json({{"host_id", "271828182"}, {"route", "private_relay_room"}}));
  EXPECT_EQ(failed.error().to_json().dump().find(node_key), std::string::npos);

  // A node the cloud lists that does not answer.
  (void)state_->standby_config.with([](auto& slot) { slot.reset(); });
  sign_in();
  // The key has the full length of 64 hex digits, so the failure comes from the address, where
  // nobody answers.
  list_nodes(json::array({wevi_test::mesh_node_json("gone-host", "127.0.0.1:1", std::string(64, 'c'))}));
  failed = connect("gone-host");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().details, json({{"host_id", "gone-host"}, {"route", "cloud_mesh_node"}}));
  EXPECT_EQ(failed.error().to_json().dump().find(token), std::string::npos);
}

}  // namespace
}  // namespace mcp_gui_test
