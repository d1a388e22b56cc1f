// What the cloud's messages do to the handle's cells and the connection.
#include "zivara/cloud/agent/signal_handling.hpp"

#include <gtest/gtest.h>

#include "agent_fixture.hpp"

namespace wevi_test {
namespace {

using nlohmann::json;

class AgentHandling : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    TraceRecorder::get().take();
    start();
    conn = registered_conn().conn;
  }
  wevi_proto::cloud::SignedCloudEndpointDirective directive(std::string primary, std::uint64_t issued_offset = 0) {
    const std::uint64_t now = clock.unix_millis();
    return authority.sign({std::move(primary), {}, now - 1000 + issued_offset, now + 60000, ""});
  }
  json migrated(const wevi_proto::cloud::SignedCloudEndpointDirective& d) {
    using E = wevi_proto::cloud::SignalEnvelope;
    return json::parse(E(E::CloudEndpointMigrated{d}).serialize_json());
  }
};

TEST_F(AgentHandling, DirectoryAndProfileUpdatesReplaceTheCells) {
  send_handled(envelope("directory_snapshot", {{"nodes", json::array({mesh_node_json("a"), mesh_node_json("b")})}}));
  auto nodes = handle->nodes_snapshot();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1].device_id, "b");
  const auto before = handle->profile_revision->load();
  send_handled(envelope("profile_updated", {{"display_name", ""}, {"avatar", ""}, {"updated_at_ms", 5}}));
  auto p = handle->latest_profile();
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<0>(*p), "");
  EXPECT_EQ(std::get<2>(*p), before + 1);
}

TEST_F(AgentHandling, APushedNetworkProfileIsTakenWhateverItsRevision) {
  auto current = profiles.active();
  current.revision = 0;
  current.profile_label = "pushed";
  using E = wevi_proto::cloud::SignalEnvelope;
  send_handled(json::parse(E(E::NetworkProfileUpdated{current}).serialize_json()));
  EXPECT_EQ(profiles.active().profile_label, "pushed");
}

TEST_F(AgentHandling, ErrorsSetTheLastErrorAndOnlyRevocationEndsTheAgent) {
  send_handled(envelope("error", {{"code", "target_offline"}, {"message", "gone"}}));
  EXPECT_TRUE(handle->online->load());
  EXPECT_FALSE(handle->last_error());
  send_handled(envelope("error", {{"code", "quota"}, {"message", "x"}}));
  EXPECT_EQ(handle->last_error(), "quota: x");
  EXPECT_FALSE(handle->online->load());
  EXPECT_FALSE(handle->account_revoked->load());
  // The session goes on: the next acknowledgement sets online again.
  ASSERT_TRUE(next_heartbeat(conn, 1));
  ASSERT_TRUE(eventually([&] { return handle->online->load(); }));

  ASSERT_TRUE(cloud.signal_send({{"json", envelope("error", {{"code", "unauthorized"}, {"message", "bad token"}})}}));
  ASSERT_TRUE(cloud.wait_signal_frames(conn, "close", 1));
  ASSERT_TRUE(agent_ended());
  EXPECT_TRUE(handle->account_revoked->load());
  EXPECT_EQ(handle->last_error(), "unauthorized: bad token");
  clock.advance(60s);
  EXPECT_FALSE(cloud.wait_signal_open(2, 300ms));
}

TEST_F(AgentHandling, SignOutOfAnotherDeviceChangesNothingAndOfThisOneEndsTheAgent) {
  send_handled(envelope("zivara_account_sign_out", {{"target_device_id", "dev-other"}, {"reason", "r"}}));
  EXPECT_FALSE(handle->account_revoked->load());
  EXPECT_TRUE(handle->online->load());
  ASSERT_TRUE(
      cloud.signal_send({{"json", envelope("zivara_account_sign_out", {{"target_device_id", "dev-agent-test"}})}}));
  ASSERT_TRUE(cloud.wait_signal_frames(conn, "close", 1));
  ASSERT_TRUE(agent_ended());
  EXPECT_TRUE(handle->account_revoked->load());
}

TEST_F(AgentHandling, RegisterDeniedEndsTheAgent) {
  ASSERT_TRUE(cloud.signal_send({{"json", envelope("error", {{"code", "register_denied"}, {"message", "no"}})}}));
  ASSERT_TRUE(agent_ended());
  EXPECT_TRUE(handle->account_revoked->load());
}

TEST_F(AgentHandling, AVerifiedMigrationToAnotherBaseReconnectsAtOnce) {
  send_handled(migrated(directive(cloud.base_url() + "/")));  // the base in use: nothing happens
  EXPECT_FALSE(cloud.signal_closed(conn));
  EXPECT_EQ(profiles.active().preferred_cloud_base_url, cloud.base_url());

  ASSERT_TRUE(cloud.signal_send({{"json", migrated(directive("http://127.0.0.1:1", 1))}}));
  // The agent closes; the cloud answers the Close and the agent is back without a pause.
  ASSERT_TRUE(cloud.wait_signal_frames(conn, "close", 1));
  auto next = registered_conn(2);
  EXPECT_NE(next.conn, conn);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(AgentHandling, BadExpiredAndReplayedDirectivesAreRefusedAndWarned) {
  auto bad = directive("http://127.0.0.1:2", 10);
  bad.signature_hex[0] = bad.signature_hex[0] == '0' ? '1' : '0';
  const std::uint64_t now = clock.unix_millis();
  auto expired = authority.sign({"http://127.0.0.1:3", {}, now - 7200000, now - 3600000, ""});
  auto good = directive(cloud.base_url(), 20);
  send_handled(migrated(good));
  ASSERT_TRUE(warnings().empty());
  const struct {
    const char* name;
    wevi_proto::cloud::SignedCloudEndpointDirective d;
  } refused[] = {{"bad signature", bad}, {"expired", expired}, {"replayed", good}};
  for (const auto& c : refused) {
    send_handled(migrated(c.d));
    const auto w = warnings();
    ASSERT_EQ(w.size(), 1u) << c.name;
    EXPECT_NE(w[0].find("rejected CloudEndpointMigrated directive"), std::string::npos) << w[0];
    EXPECT_NE(w[0].find("primary=" + c.d.primary_cloud_base_url), std::string::npos) << w[0];
  }
  EXPECT_FALSE(cloud.signal_closed(conn));
  EXPECT_EQ(profiles.active().preferred_cloud_base_url, cloud.base_url());
}

}  // namespace
}  // namespace wevi_test
