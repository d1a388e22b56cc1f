// connect_zivara_host and its PIN prompt through the real dispatcher against
// our host as a child process: the registered client, its lease and
// bookmark, the reuse of a connected client, the prompt answered with a
// wrong PIN and then the right one, the approval answered both ways, a
// replaced client, and refusals that leave nothing behind.
#include "support/connect_fixture.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using wevi_test::ConnectStage;
using Kind = wevi_zivara_app_lib::ipc::Answer::Kind;

class DirectConnect : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stage.open()); }

  // The JSON of a successful answer (the test fails on an error).
  static json ok(const ConnectStage::Answer& a) {
    EXPECT_EQ(a.kind, Kind::Json) << a.text;
    return a.kind == Kind::Json ? json::parse(a.text) : json();
  }
  static std::string error_of(const ConnectStage::Answer& a) {
    EXPECT_EQ(a.kind, Kind::Error) << a.text;
    return a.text;
  }
  ConnectStage::State::ClientPtr registered(const std::string& host_id) {
    auto c = stage.state().clients->find(host_id);
    return c ? *c : nullptr;
  }
  std::string hosts_file() { return wevi_test::file_text(stage.data_dir() / "hosts.json"); }

  ConnectStage stage;
};

TEST_F(DirectConnect, RegistersLeasesAndRemembersWithThePinSealed) {
  auto* host = stage.start_host(wevi_test::host_settings::pin_only());
  ASSERT_TRUE(host);
  const auto answer =
      stage.call("connect_zivara_host", {{"addr", host->address()},
                                         {"securityPin", std::string(" ") + wevi_test::kFixturePin + " "},
                                         {"remember", true}});
  const json view = ok(answer);
  EXPECT_EQ(view.at("host_id"), host->host_id);
  EXPECT_EQ(view.at("addr"), host->address());
  EXPECT_EQ(view.at("connected"), true);
  EXPECT_EQ(view.at("transport_kind"), "direct_p2p");
  EXPECT_EQ(view.at("host_platform"), "linux");
  EXPECT_FALSE(view.at("targets").empty());
  std::vector<std::string> keys;
  for (const auto& [k, v] : nlohmann::ordered_json::parse(answer.text).items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"host_id", "host_name", "host_platform", "addr", "connected",
                                            "transport_kind", "rtt_ms", "targets"}));

  const auto client = registered(host->host_id);
  ASSERT_TRUE(client);
  EXPECT_TRUE(client->is_connected());
  const auto lease = stage.state().lookup_authorized_session_lease(host->host_id);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->direct_addr, host->address());
  ASSERT_TRUE(lease->sealed_pin);
  EXPECT_EQ(stage.state().unseal_lease_pin(*lease), wevi_test::kFixturePin);

  const std::string file = hosts_file();
  EXPECT_EQ(file.find(wevi_test::kFixturePin), std::string::npos) << file;
  EXPECT_NE(file.find("\"security_pin\": \"enc:v1:"), std::string::npos) << file;
  const auto saved = wevi_zivara::vault::load_saved_host_bookmarks(stage.data_dir());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].host_id, host->host_id);
  EXPECT_EQ(saved[0].addr, host->address());
  EXPECT_EQ(saved[0].security_pin, wevi_test::kFixturePin);
  EXPECT_EQ(saved[0].host_identity_pubkey_hex, host->key_hex);
}

}  // namespace
