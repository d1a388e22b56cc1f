// A private node's directory: the key checked before any request, the request's address,
// query and header, the replies and their texts, the mesh node records made of the peers,
// the private peers cache, and the connect by peer code that runs smart connect to our host.
#include "zivara/cloud/relay/private_node_peers.hpp"

#include <stdexcept>

#include "proto/cloud/private_node.hpp"
#include "proto/json/record.hpp"
#include "proto/url/percent.hpp"
#include "relay_host_support.hpp"
#include "zivara/cloud/relay/peer_connect/private_peer_connect.hpp"
#include "zivara/cloud_connect/connect_fixture.hpp"

namespace wevi_test {
namespace {

using nlohmann::json;
using wevi_zivara::cloud::MeshNodeSummary;
using wevi_zivara::cloud::PrivatePeersCache;
using wevi_zivara::cloud::PrivatePeersEnv;
namespace relay_text = wevi_zivara::cloud::relay_text;

const std::string kPeersPath = "/v1/self-hosted/peers";

json peer_json(const std::string& device_id, const std::string& name, std::vector<std::string> lan = {},
               std::uint16_t port = 0) {
  return {{"device_id", device_id},
          {"peer_code", "000000000"},
          {"display_name", name},
          {"os_platform", "linux"},
          {"node_kind", "linux_desktop"},
          {"online", true},
          {"wrp_port", port},
          {"lan_addrs", lan},
          {"wan_addrs", json::array()},
          {"requires_pin", true},
          {"targets", json::array()},
          {"last_seen_ms", 1700000000123}};
}

class PrivateNodePeers : public CloudReportsTest {
 protected:
  std::string node_url() const { return "ws://127.0.0.1:" + std::to_string(cloud_.port()) + "//"; }
  std::expected<std::vector<MeshNodeSummary>, std::string> list(std::optional<std::string> key, std::string url = "") {
    return run(wevi_zivara::cloud::list_private_node_peers(url.empty() ? node_url() : url, std::move(key),
                                                           PrivatePeersEnv{http_, &cache}));
  }
  bool serve(const std::string& key, json peers) {
    return cloud_.script({{"cmd", "self_hosted"}, {"access_key", key}, {"peers", std::move(peers)}});
  }
  std::optional<std::vector<wevi_zivara::cloud::SelfHostedPeerSummary>> cached(std::optional<std::string_view> key) {
    return cache.lookup(node_url(), key);
  }

  wevi_zivara::rt::ManualClock clock;
  PrivatePeersCache cache{clock};
  std::string key = "peer+key/" + random_token();
};

TEST_F(PrivateNodePeers, ARefusedKeySendsNothing) {
  const struct {
    std::optional<std::string> key;
    const char* error;
  } cases[] = {
      {std::nullopt, "自建节点必须配置连接密钥（Access Key），未携带密钥的连接一律拒绝"},
      {"    ", "自建节点必须配置连接密钥（Access Key），未携带密钥的连接一律拒绝"},
      {"1234567", "自建节点连接密钥（Access Key）长度不能少于 8 位"},
      {" 1234567 ", "自建节点连接密钥（Access Key）长度不能少于 8 位"},
  };
  for (const auto& c : cases) {
    auto r = list(c.key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(cloud_.requests_for(kPeersPath).empty());
}

TEST_F(PrivateNodePeers, TheDirectoryBecomesMeshNodesOfTheKeysScope) {
  ASSERT_TRUE(serve(
      key, json::array({peer_json("dev-a", "Desk A", {"192.168.1.5:17580"}, 17580), peer_json("dev-b", "Desk B")})));
  auto nodes = list(" " + key + " ");
  ASSERT_TRUE(nodes) << nodes.error();
  ASSERT_EQ(nodes->size(), 2u);
  const MeshNodeSummary& a = (*nodes)[0];
  EXPECT_EQ(a.device_id, "dev-a");
  EXPECT_EQ(a.user_id, wevi_proto::cloud::private_node_scope_id(key));
  EXPECT_TRUE(a.user_id.starts_with("private:"));
  EXPECT_EQ((*nodes)[1].user_id, a.user_id);
  EXPECT_EQ(a.display_name, "Desk A");
  EXPECT_EQ(a.lan_addrs, std::vector<std::string>{"192.168.1.5:17580"});
  EXPECT_EQ(a.wrp_port, 17580);
  EXPECT_TRUE(a.online);
  EXPECT_TRUE(a.requires_pin);
  EXPECT_EQ(a.last_seen_ms, 1700000000123u);
  EXPECT_FALSE(a.public_key_hex);
  EXPECT_EQ(wevi_proto::json::write_value(a).count("public_key_hex"), 0u);

  // Trailing slashes gone from the path; the key encoded in the query, plain in the header.
  const auto reqs = cloud_.requests_for(kPeersPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].value("query", ""), "token=" + wevi_proto::url::percent_encode(key));
  EXPECT_NE(reqs[0].value("query", "").find("%2B"), std::string::npos);
  EXPECT_NE(reqs[0].value("query", "").find("%2F"), std::string::npos);
  EXPECT_EQ(reqs[0]["headers"].value("x-wevi-relay-key", ""), key);

  // The listing is served from the cache for the same node and key.
  auto kept = cached(key);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].device_id, "dev-a");
}

TEST_F(PrivateNodePeers, FailedListingsAreNamedAndLeaveTheCacheAlone) {
  ASSERT_TRUE(serve(key, json::array({peer_json("dev-a", "Desk A")})));
  ASSERT_TRUE(list(key));
  const struct {
    const char* what;
    std::optional<json> reply;  // scripted; none: the relay's own answer to a wrong key
    std::string error;          // exact, or the start when `prefix`
    bool prefix = false;
  } cases[] = {
      {"wrong key", std::nullopt, std::string(relay_text::kWrongPrivateNodeKey)},
      {"401 with a message", json{{"status", 401}, {"json", {{"error", "say something else"}}}},
       std::string(relay_text::kWrongPrivateNodeKey)},
      {"server error", json{{"status", 500}, {"json", {{"error", "node down"}}}}, "node down"},
      {"busy, no body", json{{"status", 503}, {"body", ""}}, "HTTP 503 Service Unavailable"},
      {"no peers key", json{{"json", json::object()}}, "invalid self-hosted peers payload: missing field `peers`",
       true},
      {"not JSON", json{{"body", "<html>"}}, "invalid self-hosted peers payload: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<std::string> used = key;
    if (c.reply) {
      json reply = *c.reply;
      reply["times"] = 1;
      ASSERT_TRUE(cloud_.reply(kPeersPath, reply));
    } else {
      used = key + "-wrong";
    }
    auto r = list(used);
    ASSERT_FALSE(r);
    if (c.prefix) {
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto kept = cached(key);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 1u);

  auto down = list(key, cloud_.refused_base_url());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().starts_with("private node peer list failed: ")) << down.error();
}

TEST_F(PrivateNodePeers, AnEmptyDirectoryIsAnEmptyEntry) {
  ASSERT_TRUE(serve(key, json::array()));
  auto nodes = list(key);
  ASSERT_TRUE(nodes) << nodes.error();
  EXPECT_TRUE(nodes->empty());
  auto kept = cached(key);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
}

TEST_F(PrivateNodePeers, APoisonedCacheStillLists) {
  ASSERT_TRUE(serve(key, json::array({peer_json("dev-a", "Desk A")})));
  (void)cache.guarded().with([](wevi_zivara::cloud::PrivatePeersMap&) { throw std::runtime_error("holder failed"); });
  auto nodes = list(key);
  ASSERT_TRUE(nodes) << nodes.error();
  EXPECT_EQ(nodes->size(), 1u);
  EXPECT_FALSE(cached(key));
}

TEST(FindPrivatePeer, MatchesTheDerivedCodeOrTheDeviceIdFirstInOrder) {
  MeshNodeSummary first, second, short_id;
  first.device_id = second.device_id = "wcremote-0123456789ab";
  first.display_name = "first";
  second.display_name = "second";
  short_id.device_id = "abc";
  const std::vector<MeshNodeSummary> nodes{first, second, short_id};
  const std::string code = wevi_proto::cloud::derive_peer_code(first.device_id);
  const auto* found = wevi_zivara::cloud::find_private_peer(nodes, code);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->display_name, "first");
  ASSERT_TRUE(wevi_zivara::cloud::find_private_peer(nodes, "abc"));
  EXPECT_EQ(wevi_zivara::cloud::find_private_peer(nodes, "abc")->device_id, "abc");
  EXPECT_FALSE(wevi_zivara::cloud::find_private_peer(nodes, " abc"));
  EXPECT_FALSE(wevi_zivara::cloud::find_private_peer(nodes, "123456789"));
}

// The connect by peer code: our host listed by the node, reached by smart connect.
class PrivatePeerConnect : public PrivateNodePeers {
 protected:
  wevi_zivara::cloud::RaceResult connect(std::string wanted) {
    wevi_zivara::cloud::PrivatePeerLookup lookup;
    lookup.node_ws_url = node_url();
    lookup.access_key = key;
    lookup.wanted = std::move(wanted);
    lookup.scope_id = wevi_proto::cloud::private_node_scope_id(key);
    lookup.controller_device_id = "dev-ctl";
    lookup.controller_device_name = "Peer Code Controller";
    lookup.security_pin = kFixturePin;
    return run(wevi_zivara::cloud::lookup_private_peer_and_connect(
        std::move(lookup), PrivatePeersEnv{http_, &cache},
        cloud_connect::quiet_env(cloud_connect::host_reaching_net())));
  }
};

TEST_F(PrivatePeerConnect, APeerCodeReachesOurHostDirectly) {
  TempDir root;
  ChildHost host(root.path(), HOST_FIXTURE_PATH);
  ASSERT_NE(host.start(), 0) << host.describe();
  ASSERT_TRUE(serve(key, json::array({peer_json("dev-other", "Other"),
                                      peer_json(host.host_id, "Fixture", {host.address()}, host.port)})));
  auto r = connect(wevi_proto::cloud::derive_peer_code(host.host_id));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->second, wevi_proto::cloud::TransportPathKind::DirectP2p);
  EXPECT_EQ(r->first->identity.host_id, host.host_id);
  r->first->disconnect();
  EXPECT_TRUE(cached(key));

  auto missing = connect("999999999");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), relay_text::kPeerNotInDirectory);
  EXPECT_TRUE(host.stop());
}

}  // namespace
}  // namespace wevi_test
