// The relay listings through the dispatcher: the official relay nodes of the
// test cloud (certificates signed with its authority key, on loopback
// addresses of their own) with the warm-up that follows the answer, and the
// devices of a private cloud played by the test cloud as self-hosted node.
#include <set>

#include "cloud_test.hpp"
#include "proto/cloud/private_node.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"

namespace {

using namespace wevi_test::cloud_commands;

constexpr const char* kRelayNodes = "/v1/mesh/relay/nodes";
constexpr const char* kPing = "/v1/diag/ping";
constexpr const char* kPeers = "/v1/self-hosted/peers";

// The official relay listing's certificate cache, key pin and measurement
// stores of these tests, so that no test inherits the process's key. They
// outlive each test: a warm-up still running when a test ends ends with the
// test's runtime, after the test's own members are gone.
struct RelayStores {
  // The fixture's two key hooks read and write this field, and the tests set it directly to choose
  // which key is held.
  std::optional<std::string> pinned_key;
  wevi_zivara::cloud::OfficialRelayCertCache cert_cache;
  wevi_zivara::cloud::RelayRttTableCache table;
  wevi_zivara::cloud::NearestRelayCache nearest;
  wevi_zivara::cloud::NearestRelayEmptyCache empty;
};
// Built on the first call and kept until the process exits, so the addresses the fixture hands out
// stay valid from one test to the next.
RelayStores& stores() {
  static RelayStores s;
  return s;
}

class OfficialRelays : public CloudCommandTest {
 protected:
  // The three references name members of the shared stores, not copies. What a test changes
  // through them is what the listing and its warm-up see.
  OfficialRelays() : pinned_key(stores().pinned_key), cert_cache(stores().cert_cache), nearest(stores().nearest) {
    // The stores outlive each test, so all five are emptied here; otherwise a key or a measurement
    // from an earlier test would decide the result of this one.
    pinned_key.reset();
    cert_cache.clear();
    stores().table.clear();
    nearest.clear();
    stores().empty.clear();
    auto& certs = relays.measure.certs;
    certs.certs = &cert_cache;
    // Both hooks go through stores() and capture nothing. A warm-up that still runs while the
    // fixture is being destroyed can call them without touching a dead object.
    certs.key_pin.pinned = [] { return stores().pinned_key; };
    certs.key_pin.pin = [](std::string_view key) { stores().pinned_key = std::string(key); };
    relays.measure.table = &stores().table;
    relays.measure.nearest = &nearest;
    relays.measure.empty = &stores().empty;
  }

  // A relay node of the test cloud on `host`; its certificate's node id.
  std::string relay_node(const std::string& host, json knobs = json::object()) {
    // The caller's knobs, such as bad_signature or expired, are kept and travel in the same
    // command. The check below is an EXPECT because an ASSERT cannot be used in a function that
    // returns a value.
    knobs["cmd"] = "relay_node";
    knobs["host"] = host;
    EXPECT_TRUE(cloud.script(knobs));
    return "node-" + host;
  }
  ConnectStage::Answer list() { return stage.call("list_official_relay_nodes", json::object()); }
  static std::vector<std::string> ids_of(const json& nodes) {
    std::vector<std::string> ids;
    // A node without an id gives an empty string, so it shows up as a mismatch in the comparison
    // instead of an exception.
    for (const auto& n : nodes) ids.push_back(n.value("node_id", ""));
    return ids;
  }

  std::optional<std::string>& pinned_key;
  wevi_zivara::cloud::OfficialRelayCertCache& cert_cache;
  wevi_zivara::cloud::NearestRelayCache& nearest;
};

TEST_F(OfficialRelays, SignedOutListsNothingAndAsksNothing) {
  const std::optional<std::string> none;
  // No row has both a cloud URL and a token: neither, the URL alone, the token alone. One without
  // the other is not enough to ask.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {none, none}, {cloud.base_url(), none}, {none, std::string(kToken)}};
  for (const auto& [url, token] : cases) {
    AccountSessionView a;
    a.cloud_url = url;
    a.access_token = token;
    set_account(a);
    EXPECT_EQ(ok(list()), json::array());
  }
  poison_account();
  EXPECT_EQ(ok(list()), json::array());
  // Checked once at the end, so it covers the three rows and the poisoned account together.
  EXPECT_TRUE(requests(kRelayNodes).empty());
}

TEST_F(OfficialRelays, VerifiedNodesInTheCloudsOrderThenTheWarmUpPingsThem) {
  sign_in();
  // The key is held before the listing, so the certificates are checked against the test cloud's
  // real authority key.
  pinned_key = cloud.authority_pubkey_hex();
  // The two good nodes stand first and last with the two bad ones between them, so the expected
  // list shows both that the bad ones go and that the order of the rest survives.
  const std::string first = relay_node("127.0.0.21");
  relay_node("127.0.0.22", {{"bad_signature", true}});
  relay_node("127.0.0.23", {{"expired", true}});
  const std::string last = relay_node("127.0.0.24");

  const auto a = list();
  ASSERT_EQ(a.kind, Kind::Json) << a.text;
  // Parsed a second time as ordered JSON because the plain type sorts its keys, which would hide
  // the order the UI receives.
  const auto nodes = nlohmann::ordered_json::parse(a.text);
  EXPECT_EQ(ids_of(json::parse(a.text)), (std::vector<std::string>{first, last}))
      << "a bad signature and an expired window are left out";
  std::vector<std::string> keys;
  for (const auto& item : nodes.at(0).items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"node_id", "display_name", "region", "ws_url", "node_pubkey_hex",
                                            "issued_at_ms", "expires_at_ms", "signature_hex"}));
  EXPECT_EQ(authorization_of(last_request(kRelayNodes)), std::string("Bearer ") + kToken);
  // The cache is filed under the cloud's base URL and holds the two nodes that passed, not the
  // four that were sent.
  const auto cached = cert_cache.read(cloud.base_url(), std::chrono::hours(1), wevi_zivara::rt::system_clock().now());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->size(), 2u);

  // After the answer, the warm-up measures the nodes it was given, and only those.
  ASSERT_TRUE(cloud.wait_requests(kPing, 2));
  std::set<std::string> pinged;
  for (const auto& r : requests(kPing)) pinged.insert(host_header(r).substr(0, host_header(r).find(':')));
  EXPECT_EQ(pinged, (std::set<std::string>{"127.0.0.21", "127.0.0.24"}));
  // The nearest relay is written by the warm-up in the background, possibly after both pings have
  // arrived, so it has to be polled for.
  EXPECT_TRUE(wevi_test::wait_until([&] { return nearest.entry().has_value(); }))
      << "the nearest relay is recorded for the account's cloud";
}

TEST_F(OfficialRelays, ARepliedKeyNeverReplacesTheHeldOne) {
  sign_in();
  pinned_key = cloud.authority_pubkey_hex();
  relay_node("127.0.0.31");
  // These are genuine certificates, signed with the authority key. Replaying them below under
  // another key makes the choice of key the only thing that differs.
  const json signed_nodes = ok(list());
  ASSERT_EQ(signed_nodes.size(), 1u);
  // Sixty-four hex digits, the length of a 32-byte key, so the reply is well formed and only the
  // signatures can fail.
  const std::string other_key(64, 'a');
  once(kRelayNodes, {{"json", {{"authority_pubkey_hex", other_key}, {"nodes", signed_nodes}}}});
  EXPECT_EQ(ok(list()), signed_nodes) << "checked against the held key";
  EXPECT_EQ(pinned_key, cloud.authority_pubkey_hex());

  // With no key held, the reply's key is the one the certificates must pass.
  pinned_key.reset();
  // With the cache emptied as well, the reply is the only source of nodes. The same certificates
  // that passed above now fail against the other key, and the answer is an empty list, not an
  // error.
  cert_cache.clear();
  once(kRelayNodes, {{"json", {{"authority_pubkey_hex", other_key}, {"nodes", signed_nodes}}}});
  EXPECT_EQ(ok(list()), json::array());
}

TEST_F(OfficialRelays, FailedAndEmptyListings) {
  sign_in();
  pinned_key = cloud.authority_pubkey_hex();
  relay_node("127.0.0.41");
  // Puts one node in the certificate cache; the size checked after each row below is this one.
  ASSERT_EQ(ok(list()).size(), 1u);
  // A reply without "nodes" is an error, while one with an empty array is a valid empty listing.
  // For a refused request the message carries the status line alone, without the body.
  const std::vector<ReplyCase> cases = {
      {"unavailable",
       {{"status", 503}, {"body", "busy"}},
       "list official relay nodes status 503 Service Unavailable",
       true},
      {"expired token",
       {{"status", 401}, {"json", {{"error", "expired"}}}},
       "list official relay nodes status 401 Unauthorized",
       true},
      {"no key",
       {{"json", {{"nodes", json::array()}}}},
       "invalid official relay list: missing field `authority_pubkey_hex`",
       true,
       true},
      {"no nodes",
       {{"json", {{"authority_pubkey_hex", cloud.authority_pubkey_hex()}}}},
       "invalid official relay list: missing field `nodes`",
       true,
       true},
      {"an empty listing",
       {{"json", {{"authority_pubkey_hex", cloud.authority_pubkey_hex()}, {"nodes", json::array()}}}},
       "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    once(kRelayNodes, c.script);
    expect_answer(list(), c);
    // Read again after each row, the successful empty listing included: neither a failure nor an
    // empty answer may wipe or replace the cached node.
    const auto cached = cert_cache.read(cloud.base_url(), std::chrono::hours(1), wevi_zivara::rt::system_clock().now());
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->size(), 1u) << "the certificate cache keeps the last listing with nodes";
  }
}

class PrivateCloudPeers : public CloudCommandTest {
 protected:
  std::string node_url() const { return "ws://127.0.0.1:" + std::to_string(cloud.port()); }
  // The config is always saved to the data directory; with `held` the same value is also put in
  // the running state. A failed save ends only this helper, not the test that called it.
  void configure(std::optional<std::string> key, bool held) {
    const wevi_zivara::cloud::StandbySelfHostedConfig config{node_url(), "000000000", std::move(key)};
    ASSERT_TRUE(wevi_zivara::cloud::save_standby_self_hosted(stage.data_dir(), config));
    if (held) (void)stage.state().standby_config.with([&](auto& slot) { slot = config; });
  }
  ConnectStage::Answer list() { return stage.call("list_private_cloud_peers", json::object()); }

  // Long enough to pass the access key check, which refuses the seven-character key below.
  const std::string key = "private-node-key-1";
};

// A device as the node reports it. The UI's form differs by two keys: peer_code is dropped and
// user_id is added.
json peer(const std::string& id, bool online) {
  return {{"device_id", id},        {"peer_code", "123456789"},     {"display_name", "Peer " + id},
          {"os_platform", "linux"}, {"node_kind", "linux_desktop"}, {"online", online},
          {"wrp_port", 17582},      {"lan_addrs", {"192.168.1.5"}}, {"wan_addrs", json::array()},
          {"requires_pin", true},   {"targets", json::array()},     {"last_seen_ms", 1700000000000}};
}

TEST_F(PrivateCloudPeers, NoneConfiguredListsNothingAndAsksNothing) {
  EXPECT_EQ(ok(list()), json::array());
  EXPECT_TRUE(requests(kPeers).empty());
}

TEST_F(PrivateCloudPeers, HeldOrStoredNodeListsItsDevicesUnderTheKeysScope) {
  ASSERT_TRUE(
      cloud.script({{"cmd", "self_hosted"}, {"access_key", key}, {"peers", {peer("p1", true), peer("p2", false)}}}));
  // The scope is computed from the key alone, so both passes expect the same user_id.
  const std::string scope = wevi_proto::cloud::private_node_scope_id(std::string_view(key));
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "from the file");
    configure(key, held);
    const json nodes = ok(list());
    ASSERT_EQ(nodes.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      // The first device is p1 and online, the second p2 and offline, in the order the node was
      // given them.
      json want = peer(i == 0 ? "p1" : "p2", i == 0);
      want.erase("peer_code");
      want["user_id"] = scope;
      EXPECT_EQ(nodes[i], want);
    }
    const json sent = last_request(kPeers);
    // The key travels in a header of its own, exactly as configured.
    EXPECT_EQ(sent.value("headers", json::object()).value("x-wevi-relay-key", ""), key);
  }
}

TEST_F(PrivateCloudPeers, RefusedKeysAndNodes) {
  ASSERT_TRUE(cloud.script({{"cmd", "self_hosted"}, {"access_key", key}, {"peers", json::array()}}));
  struct Case {
    const char* what;
    std::optional<std::string> key;
    std::string error;  // empty: an empty listing
    bool asks;
  };
  // A key that is absent or too short is refused before any request goes out; a wrong one can only
  // be refused by the node, so it costs a request.
  const std::vector<Case> cases = {
      {"no key", std::nullopt, "", false},
      {"seven characters", std::string("1234567"), "", false},
      {"the wrong key", std::string("another-key-2"), "自建私有节点密钥错误（Access Key 不匹配）", true},
      {"the right key, no devices", key, "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.key, true);
    // Requests from earlier rows stay counted, so each row is measured from its own start: the
    // count grows by one if the node is asked and by none otherwise.
    const auto before = requests(kPeers).size();
    const auto a = list();
    // The text "[]" stands for an empty listing and an empty string for a refused key, whose
    // expected message is taken from the validator itself so that the wording is not repeated
    // here.
    if (c.error == "[]") {
      EXPECT_EQ(ok(a), json::array());
    } else if (c.error.empty()) {
      EXPECT_EQ(error_of(a), wevi_proto::cloud::validate_self_hosted_access_key(
                                 c.key ? std::optional<std::string_view>(*c.key) : std::nullopt)
                                 .error());
    } else {
      EXPECT_EQ(error_of(a), c.error);
    }
    EXPECT_EQ(requests(kPeers).size(), before + (c.asks ? 1 : 0));
  }
}

}  // namespace
