// A human pause lets go of what an agent holds: a real client on our host session
// server (127.0.0.1, the host tests' fake backend) holds a button; the host sees one
// release, also when the pause was set by another engine on the same data directory.
#include <gtest/gtest.h>

#include "support/temp_files.hpp"
#include "test_host.hpp"
#include "zivara/client/client_fixture.hpp"

namespace {

using namespace wevi_test::mcp_core;
using wevi_proto::wire::WrpInputPacket;
using wevi_test::host::eventually;

class ReleaseOnPauseTest : public wevi_test::client::ClientFixture {
 protected:
  void SetUp() override {
    ClientFixture::SetUp();
    backend_->set_targets({wevi_test::client::target("display-0")});
    start();
  }
  std::size_t releases() const {
    std::size_t n = 0;
    for (const auto& p : backend_->inputs())
      if (p == WrpInputPacket(WrpInputPacket::Pointer{true, 0, 0, 0})) ++n;
    return n;
  }
  // After the one press, a later move marks the end of what the host receives: it saw
  // exactly one release, then that move.
  void expect_one_release_before_a_later_move(wevi_zivara::client::WrpZivaraClient& client) {
    ASSERT_TRUE(client.send_input_now(WrpInputPacket::Pointer{false, 0, 1, 1}));
    ASSERT_TRUE(eventually([&] { return backend_->inputs().size() == 3; }));
    const auto inputs = backend_->inputs();
    EXPECT_EQ(inputs[1], WrpInputPacket(WrpInputPacket::Pointer{true, 0, 0, 0}));
    EXPECT_EQ(inputs[2], WrpInputPacket(WrpInputPacket::Pointer{false, 0, 1, 1}));
    EXPECT_EQ(releases(), 1u);
  }
};

TEST_F(ReleaseOnPauseTest, PauseReleasesTheHeldButtonOnce) {
  auto connected = connect(*backend_->pin);
  ASSERT_TRUE(connected) << connected.error();
  const auto client = *connected;
  wevi_test::TempDir dir;
  auto host = std::make_shared<TestHost>(dir.path());
  host->add_client(client);
  auto engine = mc::McpAdapterEngine::create(host);
  ASSERT_TRUE(engine->apply_control_mode_and_lease(client->identity.host_id, mc::McpControlMode::Operate, std::nullopt,
                                                   std::nullopt));
  // The one connected client names the host of an audit record.
  EXPECT_EQ(engine->infer_audit_host_id(nlohmann::json::object(), nullptr), client->identity.host_id);

  ASSERT_TRUE(client->send_input_now(WrpInputPacket::Pointer{false, 1, 30'000, 20'000}));
  ASSERT_TRUE(eventually([&] { return backend_->inputs().size() == 1; }));
  const auto triad = engine->ui_set_human_pause(client->identity.host_id, true);
  EXPECT_TRUE(triad.paused);
  EXPECT_EQ(engine->require_operate_mode(client->identity.host_id).error().code, "PAUSED_BY_HUMAN");
  ASSERT_TRUE(eventually([&] { return releases() == 1; }));
  // Nothing is held any more: a global pause on top releases nothing again. A later move
  // marks the end of what the host receives from these steps.
  engine->ui_set_human_pause("__global__", true);
  expect_one_release_before_a_later_move(*client);
  client->disconnect();
}

// The other engine only writes the policy file; this engine applies the pause at its
// next gate and releases once, however many gates follow.
TEST_F(ReleaseOnPauseTest, PauseWrittenByAnotherEngineReleasesOnceAtTheNextGate) {
  auto connected = connect(*backend_->pin);
  ASSERT_TRUE(connected) << connected.error();
  const auto client = *connected;
  const std::string host_id = client->identity.host_id;
  wevi_test::TempDir dir;
  auto host = std::make_shared<TestHost>(dir.path());
  host->add_client(client);
  auto engine = mc::McpAdapterEngine::create(host);
  auto other = engine_on(dir.path());
  ASSERT_TRUE(engine->apply_control_mode_and_lease(host_id, mc::McpControlMode::Operate, std::nullopt, std::nullopt));

  ASSERT_TRUE(client->send_input_now(WrpInputPacket::Pointer{false, 1, 30'000, 20'000}));
  ASSERT_TRUE(eventually([&] { return backend_->inputs().size() == 1; }));
  other->ui_set_human_pause("__global__", true);
  EXPECT_EQ(releases(), 0u) << "nothing is released before this engine looks at the file";
  EXPECT_FALSE(engine->global_paused());

  EXPECT_EQ(engine->require_operate_mode(host_id).error().code, "PAUSED_BY_HUMAN");
  EXPECT_TRUE(engine->global_paused());
  ASSERT_TRUE(eventually([&] { return releases() == 1; }));
  EXPECT_EQ(engine->require_not_paused(host_id).error().code, "PAUSED_BY_HUMAN");
  EXPECT_EQ(engine->require_operate_mode(host_id).error().code, "PAUSED_BY_HUMAN");
  expect_one_release_before_a_later_move(*client);

  // The other engine's resume reaches this one the same way.
  other->ui_set_human_pause("__global__", false);
  EXPECT_TRUE(engine->require_not_paused(host_id));
  client->disconnect();
}

}  // namespace
