// The private cloud through the dispatcher, against the test cloud as the
// private node: the address and key rules, the node's proof (its answers
// and their texts, the key only in the header, the 4 s bound of a stalling
// node), the file (0600, this device's peer code as room) and held value
// that follow only a proof, clearing, and the host backend's self-hosted
// flag and owner scope that follow the configuration.
#include <sys/stat.h>

#include "relay_test.hpp"

namespace {

using namespace wevi_test::relay_commands;
namespace text = commands::private_cloud_text;
using wevi_proto::cloud::derive_peer_code;
using wevi_proto::cloud::private_node_scope_id;

// The proof of a node is a request to its peer directory, so replies scripted here decide the
// proof, and the request count tells whether the node was asked.
constexpr const char* kPeersPath = "/v1/self-hosted/peers";
// Both texts are written out, so a changed wording in the command fails the tests, whereas the
// text:: constants follow the code. The first says that a key is required, the second that it must
// have at least 8 characters.
constexpr const char* kEmptyKey = "自建节点必须配置连接密钥（Access Key），未携带密钥的连接一律拒绝";
constexpr const char* kShortKey = "自建节点连接密钥（Access Key）长度不能少于 8 位";

TEST(PrivateCloudAddress, HowATypedAddressIsStored) {
  const struct {
    const char* typed;
    std::string stored;  // or the error text
    bool ok;
  } cases[] = {
      {"  https://192.168.1.20/  ", "wss://192.168.1.20", true},
      {"192.168.1.20", "ws://192.168.1.20:17690", true},
      {"192.168.1.20:9000", "ws://192.168.1.20:9000", true},
      {"[fd00::1]", "ws://[fd00::1]:17690", true},
      {"10.1.2.3/relay/", "ws://10.1.2.3:17690/relay", true},
      {"127.0.0.1", "ws://127.0.0.1:17690", true},
      {"localhost:8080", "ws://localhost:8080", true},
      {"https://node.example/relay/", "wss://node.example/relay", true},
      {"ws://203.0.113.7:9000", "ws://203.0.113.7:9000", true},  // a scheme the user wrote stays
      {"203.0.113.7", std::string(text::kNeedsWss), false},
      {"203.0.113.7:9000", std::string(text::kNeedsWss), false},
      {"relay.example.com", std::string(text::kNeedsWss), false},
      {"[2001:db8::1]:9000", std::string(text::kNeedsWss), false},
      {"ftp://192.168.1.20", "unsupported node URL scheme (use ws://, wss://, http://, https://, or host:port)", false},
      {" // ", "private cloud node address cannot be empty", false},
  };
  for (const auto& c : cases) {
    auto r = commands::normalize_private_cloud_address(c.typed);
    EXPECT_EQ(r.has_value(), c.ok) << c.typed;
    // One column serves both outcomes, as the stored address or as the error text; the check above
    // tells which of the two it was.
    EXPECT_EQ(r ? *r : r.error(), c.stored) << c.typed;
  }
}

// For 2xx, 401 and 429 the status alone decides and the body is ignored. Other statuses show the
// body's "error" text if it is not blank; otherwise the HTTP status line is used, followed by the
// raw body when there is one.
TEST(PrivateCloudProbe, WhatTheNodesAnswerMeans) {
  const struct {
    long status;
    const char* body;
    std::optional<std::string> error;  // none: proved
  } cases[] = {
      {200, "not json at all", std::nullopt},
      {204, "", std::nullopt},
      {401, R"({"error":"say something else"})", std::string(text::kWrongKey)},
      {429, "", std::string(text::kRateLimited)},
      {403, R"({"error":"node closed to this device"})", "node closed to this device"},
      {403, R"({"error":"  "})", R"(HTTP 403 Forbidden: {"error":"  "})"},
      {500, "", "HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    auto r = commands::judge_private_node_probe(c.status, c.body);
    EXPECT_EQ(r.has_value(), !c.error) << c.status;
    // Both sides must hold an error before they are read, since reading an absent one is
    // undefined. A mismatch has already been reported by the line above.
    if (!r && c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.status;
    }
  }
}

class PrivateCloud : public CloudStageTest {
 protected:
  // Both arguments are JSON, so that a test can send null as well as a string.
  ConnectStage::Answer set(const json& addr, const json& key) {
    return stage.call("set_private_cloud_config", {{"nodeAddr", addr}, {"accessKey", key}});
  }
  std::filesystem::path config_file() const { return stage.data_dir() / "standby_self_hosted.json"; }
  // read() wraps the held value, itself optional, once more. value_or flattens the two, so a read
  // that fails and a state that holds no node both come out as nullopt.
  std::optional<wevi_zivara::cloud::StandbySelfHostedConfig> held() {
    return stage.state().standby_config.read([](const auto& c) { return c; }).value_or(std::nullopt);
  }
  std::optional<std::string> bound_user() { return stage.state().agent_host->bound_account_user_id(); }
  // The peer code and device id belong to this device and not to the node, so they are expected in
  // the status whether or not a node is configured.
  json expected_status(bool enabled, const std::string& url, bool has_key) {
    return {{"enabled", enabled},
            {"ws_url", url},
            {"has_key", has_key},
            {"peer_code", derive_peer_code(stage.state().device_id)},
            {"device_id", stage.state().device_id}};
  }
};

TEST_F(PrivateCloud, AProvedNodeIsStoredAndHeld) {
  ASSERT_TRUE(serve_peers(json::array()));
  // The address is typed with a trailing slash and the key with blanks around it; the status must
  // show the normalized address.
  const json status = ok(set(private_node_url() + "/", "  " + node_key + "  "));
  EXPECT_EQ(status, expected_status(true, private_node_url(), true));
  EXPECT_EQ(ok(stage.call("get_private_cloud_config", json::object())), status);

  // The key went in the header only, trimmed: never in the URL.
  const auto reqs = cloud.requests_for(kPeersPath);
  // One request covers both the set and the get after it: reading the configuration does not prove
  // the node again.
  ASSERT_EQ(reqs.size(), 1u);
  // The default "?" makes a record without a query field fail, instead of passing as an empty
  // query.
  EXPECT_EQ(reqs[0].value("query", "?"), "");
  EXPECT_EQ(reqs[0]["headers"].value("x-wevi-relay-key", ""), node_key);
  // First and last position are equal when the key occurs once, but also when it does not occur at
  // all; the header check above rules out the second case for the directory request.
  for (const auto& r : cloud.requests_for())
    EXPECT_EQ(r.dump().find(node_key), r.dump().rfind(node_key)) << "the key appears once, in its header";

  // The file: owner-only, this device's peer code as room, the key kept sealed.
  struct stat st{};
  ASSERT_EQ(::stat(config_file().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(config_file())->find(node_key), std::string::npos);
  // Loading through the library opens the sealed key again, so the file is shown to be usable
  // after a restart and not merely unreadable.
  const auto loaded = wevi_zivara::cloud::load_standby_self_hosted(stage.data_dir());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->ws_url, private_node_url());
  EXPECT_EQ(loaded->room_id, derive_peer_code(stage.state().device_id));
  EXPECT_EQ(loaded->access_token, node_key);
  EXPECT_EQ(held(), loaded);

  // Without a lease the host is bound to the key's private scope.
  EXPECT_EQ(bound_user(), private_node_scope_id(node_key));
  EXPECT_TRUE(stage.state().agent_host->self_hosted_security_enforced.load());
  // A private cloud does not count as the pure self-hosted mode, even though the security flag is
  // set.
  EXPECT_FALSE(commands::is_pure_self_hosted_or_community_mode(stage.state()));
}

TEST_F(PrivateCloud, RefusalsStoreNothing) {
  const std::string url = private_node_url();
  const struct {
    const char* what;
    json reply;  // scripted on the node's directory (null: none)
    std::string error;
  } cases[] = {
      {"wrong key", {{"status", 401}, {"json", {{"error", "bad key"}}}}, std::string(text::kWrongKey)},
      {"rate limited", {{"status", 429}, {"body", ""}}, std::string(text::kRateLimited)},
      {"refused with a reason", {{"status", 403}, {"json", {{"error", "node closed"}}}}, "node closed"},
      {"broken node", {{"status", 500}, {"body", ""}}, "HTTP 500 Internal Server Error"},
  };
  // The passes share one stage, and each relies on the one before having stored nothing; a leak in
  // one case would show up in the next as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json reply = c.reply;
    // Limited to one use, so a case's reply cannot answer the request of the following case.
    reply["times"] = 1;
    ASSERT_TRUE(cloud.reply(kPeersPath, reply));
    EXPECT_EQ(error_of(set(url, node_key)), c.error);
    // A configuration would show in three places: the file, the held value and the host's bound
    // user. A refusal must leave all three empty.
    EXPECT_FALSE(std::filesystem::exists(config_file()));
    EXPECT_FALSE(held());
    EXPECT_FALSE(bound_user());
  }
  // One request for each case, so a refusal is not retried, not even after 429 or 500.
  EXPECT_EQ(cloud.requests_for(kPeersPath).size(), std::size(cases));

  // Checked before any request: the address, then the key.
  const struct {
    json addr, key;
    std::string error;
  } early[] = {
      {"ftp://127.0.0.1", nullptr, "unsupported node URL scheme (use ws://, wss://, http://, https://, or host:port)"},
      {"203.0.113.7", node_key, std::string(text::kNeedsWss)},
      {url, nullptr, kEmptyKey},
      {url, "   ", kEmptyKey},
      {url, " 1234567 ", kShortKey},
  };
  // The ftp row has a null key as well, yet gives the address error, which fixes the order of the
  // checks. " 1234567 " is nine characters as typed but seven once trimmed, so the length rule
  // applies to the trimmed key.
  for (const auto& c : early) EXPECT_EQ(error_of(set(c.addr, c.key)), c.error) << c.addr << " " << c.key;
  EXPECT_EQ(cloud.requests_for(kPeersPath).size(), std::size(cases));
}

TEST_F(PrivateCloud, ANodeThatCannotBeReachedIsNamed) {
  // A refused connection, then a node that never answers: the 4 s bound.
  const std::string refused =
      "ws://127.0.0.1:" + cloud.refused_base_url().substr(cloud.refused_base_url().rfind(':') + 1);
  // The text names the node's address. Only the part up to the colon is compared, because the
  // reason after it comes from the failed connection and may vary.
  EXPECT_TRUE(error_of(set(refused, node_key)).starts_with("无法连接自建私有节点 (" + refused + "): "));

  ASSERT_TRUE(cloud.reply(kPeersPath, {{"mode", "never"}, {"times", 1}}));
  const auto start = std::chrono::steady_clock::now();
  const std::string stalled = error_of(set(private_node_url(), node_key));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(stalled.starts_with("无法连接自建私有节点 (" + private_node_url() + "): ")) << stalled;
  // The lower bound shows that the command really waited for the node, with half a second of slack
  // under the 4 s. The upper one is wide for slow machines and still proves that the wait ends.
  EXPECT_GE(took, 3500ms);
  EXPECT_LT(took, 15s);
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(PrivateCloud, AFailedProofKeepsTheNodeBefore) {
  ASSERT_TRUE(serve_peers(json::array()));
  ASSERT_EQ(set(private_node_url(), node_key).kind, Kind::Json);
  // This single reply takes precedence over the standing empty list for the next request, so the
  // same node now rejects a key.
  ASSERT_TRUE(cloud.reply(kPeersPath, {{"status", 401}, {"times", 1}}));
  EXPECT_EQ(error_of(set(private_node_url(), "another-key-1")), text::kWrongKey);
  // Held value, file and bound scope must all still belong to the first key; a partial update
  // would leave them disagreeing.
  EXPECT_EQ(held()->access_token, node_key);
  EXPECT_EQ(wevi_zivara::cloud::load_standby_self_hosted(stage.data_dir())->access_token, node_key);
  EXPECT_EQ(bound_user(), private_node_scope_id(node_key));
}

TEST_F(PrivateCloud, ClearingLeavesThisDevicesCode) {
  ASSERT_TRUE(serve_peers(json::array()));
  ASSERT_EQ(set(private_node_url(), node_key).kind, Kind::Json);
  EXPECT_EQ(ok(stage.call("clear_private_cloud_config", json::object())), expected_status(false, "", false));
  EXPECT_FALSE(std::filesystem::exists(config_file()));
  EXPECT_FALSE(held());
  // No lease is set in this test, so once the key's scope is gone there is no user left to bind.
  EXPECT_FALSE(bound_user());
  EXPECT_FALSE(stage.state().agent_host->self_hosted_security_enforced.load());
  // Clearing again is no error.
  EXPECT_EQ(ok(stage.call("clear_private_cloud_config", json::object())), expected_status(false, "", false));
}

TEST_F(PrivateCloud, ALeaseKeepsTheBoundUserAndRelaysKeepTheFlag) {
  ASSERT_TRUE(serve_peers(json::array()));
  wevi_proto::cloud::DeviceMeshLease lease;
  lease.user_id = "user-with-lease";
  (void)stage.state().account.with([&](AccountSessionView& a) { a.lease = lease; });
  // Lease and bound user are set to the same id, as for a device with an account; neither the set
  // nor the clear below may replace it by the key's scope or remove it.
  stage.state().agent_host->set_bound_user_id("user-with-lease");
  ASSERT_EQ(ok(stage.call("add_self_hosted_relay",
                          {{"name", "r"}, {"wsUrl", "ws://127.0.0.1:9"}, {"accessToken", "relay-key-1"}}))
                .size(),
            1u);

  ASSERT_EQ(set(private_node_url(), node_key).kind, Kind::Json);
  EXPECT_EQ(bound_user(), "user-with-lease");
  ASSERT_EQ(stage.call("clear_private_cloud_config", json::object()).kind, Kind::Json);
  EXPECT_EQ(bound_user(), "user-with-lease");
  // The flag depends on saved relays as well as on the private cloud, so clearing the latter does
  // not lower it here.
  EXPECT_TRUE(stage.state().agent_host->self_hosted_security_enforced.load());  // the saved relay
}

TEST_F(PrivateCloud, PureSelfHostedMode) {
  struct Case {
    bool signed_in, relays, private_cloud, pure;
  };
  // Only saved relays without a sign-in and without a private cloud make the mode pure. The third
  // row adds a sign-in to the relays and loses it; the fourth has a private cloud alone.
  const Case cases[] = {
      {false, false, false, false},
      {false, true, false, true},
      {true, true, false, false},
      {false, false, true, false},
  };
  for (const auto& c : cases) {
    (void)stage.state().account.with([&](AccountSessionView& a) { a.signed_in = c.signed_in; });
    std::vector<wevi_proto::cloud::SelfHostedRelayNode> relays;
    if (c.relays) relays.push_back({"sh-1", "r", "ws://127.0.0.1:9", wevi_proto::cloud::SecretText("k-12345678"), {}});
    // State carries over between rows, so the list is saved even when it is empty: without that,
    // the last row would still find the relay that the two rows before it had stored.
    ASSERT_TRUE(wevi_zivara::cloud::save_self_hosted_relays(stage.data_dir(), relays));
    if (c.private_cloud)
      use_private_cloud();
    else
      (void)stage.call("clear_private_cloud_config", json::object());
    EXPECT_EQ(commands::is_pure_self_hosted_or_community_mode(stage.state()), c.pure)
        << c.signed_in << c.relays << c.private_cloud;
  }
}

}  // namespace
