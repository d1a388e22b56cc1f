// reset_zivara_network_stack through the dispatcher with our hosts connected
// and the LAN fingerprint and transport reset injected: an unchanged
// fingerprint answers false and touches nothing (no rebind, no back-off
// gone, no transport reset, the mesh agent not told), a change or a plain
// call resets everything, the evicted host and ended sessions go, the live
// ones get a fresh UDP socket.
#include <atomic>

#include "app/commands/connect/upgrade_backoff.hpp"
#include "relay_test.hpp"
#include "zivara/client/udp_path.hpp"

namespace {

using namespace wevi_test::relay_commands;
using wevi_zivara::cloud::CloudMeshHandle;

class NetworkReset : public StageTest {
 protected:
  NetworkReset() {
    stage.relay_env().reset.fingerprint = [this] { return fingerprint.load(); };
    stage.relay_env().reset.reset_transports = [this] { ++transport_resets; };
  }
  void SetUp() override {
    StageTest::SetUp();
    stage.state().last_lan_fingerprint.store(41);  // what the start-up found
    auto [stop, stop_rx] = wevi_zivara::rt::make_watch<bool>(false);
    auto [change, change_rx] = wevi_zivara::rt::make_watch<std::uint64_t>(0);
    network_changes.emplace(std::move(change_rx));
    (void)stage.state().cloud_mesh.with(
        [&](auto& slot) { slot.emplace(wevi_zivara::cloud::MeshCells{}, std::move(stop), std::move(change)); });
  }
  void TearDown() override {
    (void)stage.state().cloud_mesh.with([](auto& slot) { slot.reset(); });
  }
  ConnectStage::Answer reset(json evict, json only_if_changed) {
    return stage.call("reset_zivara_network_stack",
                      {{"evictHostId", std::move(evict)}, {"onlyIfNicChanged", std::move(only_if_changed)}});
  }
  // A host of ours connected directly, with its UDP fast path.
  ConnectStage::State::ClientPtr connected_host(ChildHost*& host) {
    host = stage.start_host();
    EXPECT_TRUE(host) << stage.failures();
    if (!host) return nullptr;
    EXPECT_EQ(
        stage.call("connect_zivara_host", {{"addr", host->address()}, {"securityPin", kPin}, {"remember", false}}).kind,
        Kind::Json);
    auto c = registered(host->host_id);
    EXPECT_TRUE(c && c->udp_fast) << "the host offers the UDP fast path";
    return c;
  }
  static std::uint64_t socket_generation(const ConnectStage::State::ClientPtr& c) {
    return c->udp_fast->generation().borrow();
  }
  std::uint64_t told_agent() { return network_changes->borrow(); }
  std::size_t backoff_entries() {
    return stage.state().silent_upgrade_backoff.read([](const auto& m) { return m.size(); }).value_or(99);
  }

  std::atomic<std::uint64_t> fingerprint{41};
  std::atomic<int> transport_resets{0};
  std::optional<wevi_zivara::rt::WatchReceiver<std::uint64_t>> network_changes;
};

TEST_F(NetworkReset, AnUnchangedNetworkAnswersFalseAndTouchesNothing) {
  ChildHost *h1 = nullptr, *h2 = nullptr;
  auto c1 = connected_host(h1), c2 = connected_host(h2);
  ASSERT_TRUE(c1 && c2);
  commands::record_silent_upgrade_failure(stage.state(), h1->host_id);
  const auto g1 = socket_generation(c1), g2 = socket_generation(c2);

  EXPECT_EQ(ok(reset(h1->host_id, true)), false);
  EXPECT_EQ(registered(h1->host_id), c1);
  EXPECT_TRUE(c1->is_connected());
  EXPECT_EQ(socket_generation(c1), g1);
  EXPECT_EQ(socket_generation(c2), g2);
  EXPECT_EQ(backoff_entries(), 1u);
  EXPECT_EQ(transport_resets.load(), 0);
  EXPECT_EQ(told_agent(), 0u);
}

TEST_F(NetworkReset, AChangeResetsOnceEvictsAndRebinds) {
  ChildHost *h1 = nullptr, *h2 = nullptr;
  auto c1 = connected_host(h1), c2 = connected_host(h2);
  ASSERT_TRUE(c1 && c2);
  commands::record_silent_upgrade_failure(stage.state(), h2->host_id);
  ASSERT_TRUE(commands::silent_upgrade_backing_off(stage.state(), h2->host_id));
  const auto g2 = socket_generation(c2);

  fingerprint = 77;
  EXPECT_EQ(ok(reset(" " + h1->host_id + " ", true)), true);
  EXPECT_EQ(stage.state().last_lan_fingerprint.load(), 77u);
  EXPECT_FALSE(registered(h1->host_id));
  EXPECT_FALSE(c1->is_connected());
  EXPECT_EQ(registered(h2->host_id), c2);
  EXPECT_TRUE(c2->is_connected());
  EXPECT_GT(socket_generation(c2), g2) << "the live session got a fresh socket";
  EXPECT_EQ(backoff_entries(), 0u);
  EXPECT_FALSE(commands::silent_upgrade_backing_off(stage.state(), h2->host_id));
  EXPECT_EQ(transport_resets.load(), 1);
  EXPECT_EQ(told_agent(), 1u);

  // The same network again: nothing; without the flag: always.
  EXPECT_EQ(ok(reset(nullptr, true)), false);
  EXPECT_EQ(transport_resets.load(), 1);
  EXPECT_EQ(ok(reset(nullptr, nullptr)), true);
  EXPECT_EQ(ok(reset("", false)), true);
  EXPECT_EQ(transport_resets.load(), 3);
  EXPECT_EQ(told_agent(), 3u);
  EXPECT_EQ(registered(h2->host_id), c2);
}

TEST_F(NetworkReset, EndedSessionsAndUnknownFingerprints) {
  ChildHost* h1 = nullptr;
  auto c1 = connected_host(h1);
  ASSERT_TRUE(c1);
  c1->disconnect();                             // its transport dropped, still registered
  stage.state().last_lan_fingerprint.store(0);  // none known: even an unchanged value resets
  fingerprint = 0;
  EXPECT_EQ(ok(reset("no-such-host", true)), true);
  EXPECT_FALSE(registered(h1->host_id));
  EXPECT_EQ(registered_count(), 0u);
}

}  // namespace
