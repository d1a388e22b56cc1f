// The signed-in mesh calls against the fixture cloud: the policy refresh (with the fault
// table every cloud call meets) and relay traffic receipts.
#include <string>

#include "cloud_test_support.hpp"

namespace {

using namespace wevi_zivara::cloud;
using wevi_proto::cloud::RelayTrafficReceiptRequest;
using wevi_test::CloudTest;

constexpr const char* kPolicy = "/v1/mesh/policy";

class MeshCallsTest : public CloudTest {
 protected:
  std::expected<wevi_proto::cloud::CloudPolicyRefreshResponse, std::string> policy(std::string base = "") {
    auto c = client(std::move(base));
    return run(c.refresh_policy("access-1", "dev-1"));
  }
};

TEST_F(MeshCallsTest, PolicyRefreshFaults) {
  struct Case {
    const char* name;
    nlohmann::json script;  // null: the cloud is down
    std::string want;       // exact text, or the prefix when `prefix_only`
    bool prefix_only;
    std::size_t requests;  // reaching the cloud
  };
  const std::string big(kMaxBodyBytes + 1, 'x');
  const Case cases[] = {
      {"down", nullptr, "cloud policy refresh failed: ", true, 0},
      // Both attempts run out of time; the first failure is reported.
      {"slow", {{"delay_ms", 4000}}, "cloud policy refresh failed: ", true, 2},
      {"500",
       {{"status", 500}, {"body", R"({"error":"x"})"}},
       R"(cloud policy refresh rejected (500 Internal Server Error): {"error":"x"})",
       false,
       1},
      {"503", {{"status", 503}}, "cloud policy refresh rejected (503 Service Unavailable): ", false, 1},
      {"401",
       {{"status", 401}, {"body", R"({"error":"unauthorized"})"}},
       R"(cloud policy refresh rejected (401 Unauthorized): {"error":"unauthorized"})",
       false,
       1},
      {"reset after the request", {{"mode", "close"}}, "cloud policy refresh failed: ", true, 1},
      {"oversized",
       {{"body_bytes", kMaxBodyBytes + 1}},
       "invalid cloud policy JSON: response body too large",
       false,
       1},
      {"oversized failure",
       {{"status", 500}, {"body_bytes", kMaxBodyBytes + 1}},
       "cloud policy refresh rejected (500 Internal Server Error): ",
       false,
       1},
      {"bad JSON",
       {{"body", "{"}},
       "invalid cloud policy JSON: EOF while parsing an object at line 1 column 1",
       false,
       1},
      {"empty", {{"body", ""}}, "invalid cloud policy JSON: ", true, 1},
      {"duplicate keys",
       {{"body", R"({"user_id":"a","user_id":"b"})"}},
       "invalid cloud policy JSON: duplicate field `user_id` at line 1 column 24",
       false,
       1},
      {"no lease", {{"json", {{"user_id", "u"}}}}, "invalid cloud policy JSON: missing field `lease`", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on new clients: libcurl sends again once on a pooled connection found closed.
    shared_ = wevi_test::test_http_client(false);
    direct_ = wevi_test::test_http_client(true);
    ASSERT_TRUE(cloud_.script({{"cmd", "clear"}}));
    const auto before = cloud_.requests_for(kPolicy).size();
    if (!c.script.is_null()) {
      ASSERT_TRUE(cloud_.reply(kPolicy, c.script));
    }
    auto got = policy(c.script.is_null() ? cloud_.refused_base_url() : "");
    ASSERT_FALSE(got);
    if (c.prefix_only) {
      EXPECT_TRUE(got.error().starts_with(c.want)) << got.error();
      EXPECT_GT(got.error().size(), c.want.size());
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
    EXPECT_EQ(got.error().find("access-1"), std::string::npos);
    EXPECT_EQ(cloud_.requests_for(kPolicy).size() - before, c.requests);
    EXPECT_FALSE(PREFER_DIRECT_HTTP.load());
  }
}

TEST_F(MeshCallsTest, PolicyRefreshReadsTheSignedLeaseForTheEncodedDevice) {
  auto c = client();
  auto got = run(c.refresh_policy("access-1", "dev 1/x"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->user_id, "user-1");
  EXPECT_EQ(got->lease.device_id, "dev 1/x");
  EXPECT_TRUE(got->lease.verify_with_authority_pubkey(cloud_.authority_pubkey_hex(), now_epoch_ms()));
  auto logged = cloud_.requests_for(kPolicy);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["query"], "device_id=dev%201%2Fx");
  EXPECT_EQ(logged[0]["headers"]["authorization"], "Bearer access-1");

  // The fixture's faulty leases fail the check the caller makes.
  ASSERT_TRUE(cloud_.script({{"cmd", "lease"}, {"bad_signature", true}}));
  auto forged = run(c.refresh_policy("access-1", "dev-1"));
  ASSERT_TRUE(forged) << forged.error();
  EXPECT_FALSE(forged->lease.verify_with_authority_pubkey(cloud_.authority_pubkey_hex(), now_epoch_ms()));
  ASSERT_TRUE(cloud_.script({{"cmd", "lease"}, {"expired", true}}));
  auto expired = run(c.refresh_policy("access-1", "dev-1"));
  ASSERT_TRUE(expired) << expired.error();
  EXPECT_EQ(expired->lease.verify_with_authority_pubkey(cloud_.authority_pubkey_hex(), now_epoch_ms()).error(),
            "device mesh lease expired or not yet valid");
}

TEST_F(MeshCallsTest, PolicyRefreshWithoutNameAndAvatarAndAfterAFailedFirstClient) {
  ASSERT_TRUE(cloud_.reply(
      kPolicy,
      {{"json",
        {{"user_id", "u"},
         {"lease", nlohmann::json::parse(wevi_proto::json::write_text(wevi_proto::cloud::DeviceMeshLease{}))}}}}));
  use_proxy(cloud_.refusing_proxy());
  auto got = policy();
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->display_name);
  EXPECT_FALSE(got->avatar);
  EXPECT_TRUE(PREFER_DIRECT_HTTP.load());
}

TEST_F(MeshCallsTest, RelayReceipts) {
  struct Case {
    const char* name;
    nlohmann::json script;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"204 without a body", {{"status", 204}}, std::nullopt},
      {"200 with any body", {{"body", "not json"}}, std::nullopt},
      {"401 with an error text", {{"status", 401}, {"json", {{"error", "token expired"}}}}, "token expired"},
      {"500 blank", {{"status", 500}, {"body", "  "}}, "HTTP 500 Internal Server Error"},
  };
  RelayTrafficReceiptRequest receipt{"sess-1", "host", 18446744073709551615ull, (1ull << 53) + 1, true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto once = c.script;
    once["method"] = "POST";
    once["times"] = 1;
    ASSERT_TRUE(cloud_.reply("/v1/relay/client-receipt", once));
    auto cl = client();
    auto got = run(cl.report_relay_traffic_receipt("tok-9", receipt));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      EXPECT_TRUE(got) << got.error();
    }
  }
  auto logged = cloud_.requests_for("/v1/relay/client-receipt");
  ASSERT_EQ(logged.size(), std::size(cases));
  EXPECT_EQ(logged[0]["body"],
            R"({"session_id":"sess-1","role":"host","tx_bytes":18446744073709551615,"rx_bytes":9007199254740993,)"
            R"("closed":true})");
  EXPECT_EQ(logged[0]["headers"]["authorization"], "Bearer tok-9");
  EXPECT_EQ(logged[0]["headers"]["content-type"], "application/json");

  auto down = client(cloud_.refused_base_url());
  auto failed =
      run(down.report_relay_traffic_receipt("tok-9", RelayTrafficReceiptRequest{"s", "controller", 0, 0, true}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("report relay traffic receipt failed: ")) << failed.error();
}

}  // namespace
