// The official relay listing: which certificates are kept, the key they are
// checked against, what reaches the certificate cache, and the error texts.
#include <gtest/gtest.h>

#include "proto/json/record.hpp"
#include "relay_lab.hpp"
#include "zivara/cloud/relay/relay_listing.hpp"

namespace cloud = wevi_zivara::cloud;
using namespace std::chrono_literals;

namespace {

std::expected<cloud::OfficialRelayListing, std::string> list(wevi_test::RelayLab& lab) {
  auto client = lab.client();
  return wevi_test::run_to_completion(cloud::list_official_relay_nodes(client, "at-listing", lab.env().certs));
}

std::vector<std::string> node_ids(const std::vector<cloud::OfficialRelayNodeCert>& certs) {
  std::vector<std::string> out;
  for (const auto& c : certs) out.push_back(c.node_id);
  return out;
}

}  // namespace

TEST(RelayListing, KeepsVerifiedCertificatesInOrderAndCachesThem) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(51, {{"node_id", "a"}});
  lab.node(52, {{"node_id", "forged"}, {"bad_signature", true}});
  lab.node(53, {{"node_id", "old"}, {"expired", true}});
  lab.node(54, {{"node_id", "b"}});
  auto listed = list(lab);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->authority_pubkey_hex, lab.cloud.authority_pubkey_hex());
  EXPECT_EQ(node_ids(listed->nodes), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(node_ids(listed->refused), (std::vector<std::string>{"forged", "old"}));
  auto cached = lab.certs.read(lab.cloud.base_url() + "/", 300s, lab.clock.now());
  ASSERT_TRUE(cached);
  EXPECT_EQ(node_ids(*cached), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lab.pinned, lab.cloud.authority_pubkey_hex());  // no key was held: the reply's is taken
  auto reqs = lab.cloud.requests_for("/v1/mesh/relay/nodes");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"].value("authorization", ""), "Bearer at-listing");
}

TEST(RelayListing, AHeldKeyIsNeverReplacedByTheReplys) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(55, {{"node_id", "a"}});
  const std::string held(64, 'a');
  lab.pinned = held;
  auto listed = list(lab);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->nodes.empty());  // signed by a key this device does not trust
  EXPECT_EQ(node_ids(listed->refused), (std::vector<std::string>{"a"}));
  EXPECT_EQ(lab.pinned, held);
  EXPECT_FALSE(lab.certs.read(lab.cloud.base_url(), 300s, lab.clock.now()));
}

TEST(RelayListing, NoValidCertificateKeepsTheCachedList) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(56, {{"node_id", "a"}});
  ASSERT_TRUE(list(lab));
  lab.cloud.script({{"cmd", "relay_node"}, {"host", "127.0.0.56"}, {"bad_signature", true}});
  auto listed = list(lab);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->nodes.empty());
  auto cached = lab.certs.read(lab.cloud.base_url(), 300s, lab.clock.now());
  ASSERT_TRUE(cached);
  EXPECT_EQ(node_ids(*cached), (std::vector<std::string>{"a"}));
}

TEST(RelayListing, ErrorTexts) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  struct Case {
    const char* name;
    nlohmann::json reply;
    const char* prefix;
    const char* contains;
  } cases[] = {
      {"503",
       {{"status", 503}, {"body", "{\"error\":\"busy\"}"}},
       "list official relay nodes status 503 Service Unavailable",
       ""},
      {"401", {{"status", 401}}, "list official relay nodes status 401 Unauthorized", ""},
      {"no key", {{"body", "{\"nodes\":[]}"}}, "invalid official relay list: ", "authority_pubkey_hex"},
      {"no nodes", {{"body", "{\"authority_pubkey_hex\":\"\"}"}}, "invalid official relay list: ", "nodes"},
      {"repeated key",
       {{"body", "{\"authority_pubkey_hex\":\"\",\"nodes\":[],\"nodes\":[]}"}},
       "invalid official relay list: ",
       "nodes"},
      {"bad certificate record",
       {{"body", "{\"authority_pubkey_hex\":\"\",\"nodes\":[{\"node_id\":5}]}"}},
       "invalid official relay list: ",
       ""},
  };
  for (const auto& c : cases) {
    nlohmann::json reply = c.reply;
    reply["times"] = 1;
    ASSERT_TRUE(lab.cloud.reply("/v1/mesh/relay/nodes", reply)) << c.name;
    auto listed = list(lab);
    ASSERT_FALSE(listed) << c.name;
    EXPECT_TRUE(listed.error().starts_with(c.prefix)) << c.name << ": " << listed.error();
    EXPECT_NE(listed.error().find(c.contains), std::string::npos) << c.name << ": " << listed.error();
    if (std::string(c.prefix).ends_with("Service Unavailable")) {
      EXPECT_EQ(listed.error(), c.prefix);  // the body is not read
    }
  }
  cloud::CloudClient refused(lab.cloud.refused_base_url(), cloud::direct_http_client(), cloud::direct_http_client());
  auto failed = wevi_test::run_to_completion(cloud::list_official_relay_nodes(refused, "t", lab.env().certs));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("list official relay nodes failed: ")) << failed.error();
}

TEST(RelayListing, ABlankReplyKeyVouchesForNothing) {
  wevi_test::RelayLab lab;
  ASSERT_TRUE(lab.cloud.started());
  lab.node(57, {{"node_id", "a"}});
  auto good = list(lab);
  ASSERT_TRUE(good && good->nodes.size() == 1);
  wevi_test::RelayLab fresh;  // no key held, nothing cached
  ASSERT_TRUE(fresh.cloud.started());
  nlohmann::json cert = wevi_proto::json::write_value(good->nodes[0]);
  ASSERT_TRUE(
      fresh.cloud.reply("/v1/mesh/relay/nodes", {{"json", {{"authority_pubkey_hex", " "}, {"nodes", {cert}}}}}));
  auto listed = list(fresh);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->nodes.empty());
  EXPECT_FALSE(fresh.certs.read(fresh.cloud.base_url(), 300s, fresh.clock.now()));
}
