// try_silent_upgrade_connection through the dispatcher on the state's manual
// clock. Its refusals against our host on 127.0.0.1; then, inside a network
// namespace of the test (test cloud, our host with its mesh agent, and this
// controller's runtime and HTTP clients all there), a session relayed by the
// test cloud's official relay whose host's direct path nft first drops: the
// attempts follow the back-off (8 s, 20 s, 45 s), and once the rule is gone
// the session moves onto the direct path with its stream, and the web view's
// frame socket (a python3-websockets stand-in) keeps receiving pictures.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/commands/connect/upgrade_backoff.hpp"
#include "app/commands/session_commands.hpp"
#include "relay_test.hpp"
#include "support/netns.hpp"
#include "support/netns_cloud.hpp"
#include "support/xvfb.hpp"
#include "zivara/client/udp_path.hpp"
#include "zivara/cloud_connect/connect_fixture.hpp"

namespace {

using namespace wevi_test::relay_commands;
namespace netns = wevi_test::netns;
namespace ipc = wevi_zivara_app_lib::ipc;
using std::chrono::seconds;
using wevi_test::cloud_connect::host_reaching_net;
using wevi_test::cloud_connect::quiet_env;

class SilentUpgrade : public StageTest {
 protected:
  SilentUpgrade() {
    stage.use_clock(clock);
    stage.relay_env().race = [] { return quiet_env(host_reaching_net()); };
  }
  static json args(const std::string& host, json pin = nullptr, bool nic_changed = false, bool safe = false) {
    return {{"hostId", host}, {"securityPin", std::move(pin)}, {"forceSafeRelay", safe}, {"nicChanged", nic_changed}};
  }
  std::optional<wevi_zivara_app_lib::SilentUpgradeBackoffState> record(const std::string& host) {
    return stage.state()
        .silent_upgrade_backoff
        .read([&](const auto& m) -> std::optional<wevi_zivara_app_lib::SilentUpgradeBackoffState> {
          auto it = m.find(host);
          return it == m.end() ? std::nullopt : std::optional(it->second);
        })
        .value_or(std::nullopt);
  }

  wevi_zivara::rt::ManualClock clock;
};

TEST_F(SilentUpgrade, RefusalsAnswerNull) {
  ChildHost* host = stage.start_host();
  ASSERT_TRUE(host) << stage.failures();
  ASSERT_EQ(
      stage.call("connect_zivara_host", {{"addr", host->address()}, {"securityPin", kPin}, {"remember", false}}).kind,
      Kind::Json);
  auto session = registered(host->host_id);
  ASSERT_TRUE(session && session->udp_fast);
  const auto generation = [&] { return session->udp_fast->generation().borrow(); };
  const auto g0 = generation();

  const json refused[] = {args(host->host_id, kPin, true, true), args("   "), args(stage.state().device_id),
                          args("not-connected-host")};
  for (const auto& a : refused) EXPECT_EQ(ok(stage.call("try_silent_upgrade_connection", a)), json()) << a.dump();
  EXPECT_EQ(generation(), g0) << "a refusal before the gate rebinds nothing";

  // Another connect of the host holds its lock: null at once.
  auto lock = stage.state().connect_lock_for(host->host_id);
  ASSERT_TRUE(lock->try_lock());
  EXPECT_EQ(ok(stage.call("try_silent_upgrade_connection", args(host->host_id))), json());
  lock->unlock();
  EXPECT_EQ(generation(), g0);

  // A session on the LAN stays: after a network change its socket is rebound at once; without
  // one, no rebind follows within 30 s (nor while its fast path is up).
  EXPECT_EQ(ok(stage.call("try_silent_upgrade_connection", args(host->host_id, nullptr, true))), json());
  EXPECT_EQ(generation(), g0 + 1);
  EXPECT_EQ(ok(stage.call("try_silent_upgrade_connection", args(host->host_id))), json());
  EXPECT_EQ(generation(), g0 + 1);
  EXPECT_EQ(ok(stage.call("try_silent_upgrade_connection", args(host->host_id, nullptr, true))), json());
  EXPECT_EQ(generation(), g0 + 2);
  EXPECT_EQ(registered(host->host_id), session);
  EXPECT_TRUE(session->is_connected());
  EXPECT_EQ(record(host->host_id)->failures, 0u) << "a LAN session counts no failure";
}

// The controller's commands run on a runtime inside the namespace.
class NsDispatcher {
 public:
  NsDispatcher(const std::string& ns, std::shared_ptr<void> state, commands::RelayCommandsEnv env)
      : runtime_(netns::in_netns(ns, [] { return std::make_unique<wevi_zivara::rt::Runtime>(2); })),
        dispatcher_(runtime_->executor()) {
    dispatcher_.manage_state(std::move(state));
    ok = commands::install_relay_connect_commands(dispatcher_, std::move(env));
  }
  ConnectStage::Answer call(const std::string& name, const json& a) {
    auto done = std::make_shared<std::promise<ConnectStage::Answer>>();
    auto fut = done->get_future();
    ipc::Invoke inv;
    inv.command = name;
    inv.payload = ipc::Payload::from_json(a.dump());
    inv.reply = ipc::Reply([done](ConnectStage::Answer r) { done->set_value(std::move(r)); });
    if (!dispatcher_.dispatch(inv)) return ConnectStage::Answer::error("no such command");
    return ConnectStage::wait(fut);
  }
  asio::any_io_executor executor() { return runtime_->executor(); }
  template <class T>
  T run(asio::awaitable<T> op) {
    return asio::co_spawn(runtime_->executor(), std::move(op), asio::use_future).get();
  }
  bool ok = false;

 private:
  std::unique_ptr<wevi_zivara::rt::Runtime> runtime_;
  ipc::Dispatcher dispatcher_;
};

// What the namespace's HTTP clients are built by: a thread inside it.
struct NsCaller {
  std::string ns;
  template <class F>
  auto call(F f) {
    return netns::in_netns(ns, std::move(f));
  }
};

TEST_F(SilentUpgrade, ARelayedSessionBacksOffThenMovesOntoTheDirectPath) {
  if (const auto why = netns::unavailable_reason({"nft"}); !why.empty()) GTEST_SKIP() << why;
  netns::Namespace ns("up");
  ASSERT_TRUE(ns.ok() && ns.lo_up());
  auto cloud = netns::in_netns(ns.name(), [] { return std::make_unique<wevi_test::CloudFixture>(); });
  ASSERT_TRUE(cloud->started());
  NsCaller caller{ns.name()};
  netns::ProcessHttpInNamespace http(caller);

  // Our host in the namespace, showing a private X screen, its mesh agent on the test cloud there.
  auto screen = wevi_test::Xvfb::start("640x480x24");
  ASSERT_TRUE(screen);
  wevi_test::TempDir host_root;
  write_file(host_root.path() / "token", random_token());
  wevi_test::ChildHostOptions o;
  o.netns = ns.name();
  o.display = screen->display();
  o.settings = hs::asks_each_time();
  o.extra_args = {"--cloud-base", cloud->base_url(), "--cloud-token-file", (host_root.path() / "token").string()};
  ChildHost host(host_root.path(), HOST_FIXTURE_PATH, o);
  ASSERT_NE(host.start(), 0) << host.describe();
  const auto conn = cloud->wait_signal_open();
  ASSERT_TRUE(conn && cloud->wait_signal_messages(conn->conn, "register_device", 1));

  (void)stage.state().account.with([&](AccountSessionView& a) {
    a.signed_in = true;
    a.cloud_url = cloud->base_url();
    a.access_token = random_token();
  });
  commands::RelayCommandsEnv env;
  env.race = [] { return quiet_env(host_reaching_net()); };
  NsDispatcher controller(ns.name(), stage.shared_state(), env);
  ASSERT_TRUE(controller.ok);

  // Relayed by the official relay, streaming.
  const json relayed_view =
      ok(controller.call("connect_cloud_relay_node", {{"targetDeviceId", host.host_id}, {"securityPin", kPin}}));
  ASSERT_EQ(relayed_view.value("transport_kind", ""), "official_relay");
  auto relayed = registered(host.host_id);
  ASSERT_TRUE(relayed && relayed->identity.via_relay);
  const auto targets = relayed->cached_targets();
  ASSERT_FALSE(targets.empty());
  ASSERT_TRUE(controller.run(relayed->subscribe_stream_with_codecs(targets[0].id, 20, {})));
  // The web view watches the host through the frame socket.
  // (Its listener is made from a thread in the namespace.)
  const auto ticket = netns::in_netns(ns.name(), [&] {
    return commands::issue_zivara_frame_ws_ticket(host.host_id, stage.state(), controller.executor());
  });
  ASSERT_NE(ticket.port, 0);
  wevi_test::Peer web_view(
      {"/usr/bin/python3", WEVI_WEB_VIEW_PEER, "ws://127.0.0.1:" + std::to_string(ticket.port) + "/stream",
       ticket.ticket, "http://localhost:5173", "00"},
      ns.name());
  const auto pictures = [&] {
    const std::string log = web_view.log();
    std::size_t n = 0;
    for (auto at = log.find("msg still "); at != std::string::npos; at = log.find("msg still ", at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return pictures() > 0; })) << web_view.describe();

  // The directory lists the host's direct address, which nft drops for now.
  wevi_proto::cloud::MeshNodeSummary node;
  node.device_id = host.host_id;
  node.os_platform = "linux";
  node.online = true;
  node.wrp_port = host.port;
  node.lan_addrs = {host.address()};
  node.public_key_hex = host.key_hex;
  ASSERT_TRUE(cloud->reply("/v1/mesh/nodes", {{"json", json::array({wevi_proto::json::write_value(node)})}}));
  ASSERT_TRUE(ns.exec("nft add table inet wzup"));
  ASSERT_TRUE(ns.exec("nft \"add chain inet wzup input { type filter hook input priority 0 ; }\""));
  ASSERT_TRUE(ns.exec("nft add rule inet wzup input tcp dport " + std::to_string(host.port) + " drop"));

  const auto attempts = [&] { return cloud->requests_for("/v1/mesh/nodes").size(); };
  const auto upgrade = [&] { return controller.call("try_silent_upgrade_connection", args(host.host_id, kPin)); };
  // Each step: the clock moved on by `advance`, then one call; whether it attempted.
  const struct {
    int advance;
    bool attempts;
    std::uint32_t failures_after;
  } steps[] = {{0, true, 1}, {0, false, 1}, {7, false, 1}, {1, true, 2}, {19, false, 2}, {1, true, 3}, {44, false, 3}};
  std::size_t tried = 0;
  for (const auto& s : steps) {
    clock.advance(seconds(s.advance));
    EXPECT_EQ(ok(upgrade()), json()) << s.advance;
    tried += s.attempts;
    EXPECT_EQ(attempts(), tried) << s.advance;
    ASSERT_TRUE(record(host.host_id));
    EXPECT_EQ(record(host.host_id)->failures, s.failures_after) << s.advance;
  }
  EXPECT_EQ(registered(host.host_id), relayed);
  EXPECT_TRUE(relayed->is_connected());

  // The path opens: the next attempt, at 45 s, moves the session.
  ASSERT_TRUE(ns.exec("nft delete table inet wzup"));
  clock.advance(seconds(1));
  const json view = ok(upgrade());
  EXPECT_EQ(view.at("host_id"), host.host_id);
  EXPECT_EQ(view.at("transport_kind"), "direct_p2p");
  EXPECT_EQ(view.at("addr"), host.address());
  auto direct = registered(host.host_id);
  ASSERT_TRUE(direct);
  EXPECT_NE(direct, relayed);
  EXPECT_FALSE(direct->identity.via_relay);
  EXPECT_TRUE(direct->is_stream_subscribed());
  EXPECT_FALSE(relayed->is_connected());
  const auto seen = pictures();
  EXPECT_TRUE(wait_until([&] { return pictures() > seen; })) << web_view.describe();
  EXPECT_EQ(web_view.log().find("closed"), std::string::npos) << "the frame socket stayed open";
  EXPECT_FALSE(record(host.host_id)) << "a success forgets the back-off";
  const auto lease = stage.state().lookup_authorized_session_lease(host.host_id);
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->direct_addr, host.address());
  EXPECT_EQ(lease->mesh_node->device_id, host.host_id);

  direct->disconnect();
  stage.state().clients->remove(host.host_id);
  host.stop();
}

}  // namespace
