// Our controller against our host while another address floods the host with
// silent connections: the controller from its own address connects as usual.
// Inside a namespace this test makes, where 127.0.0.3 is a source of its own.
#include <atomic>

#include "client_fixture.hpp"
#include "support/netns.hpp"
#include "zivara/udp_fast/mux_fixture.hpp"

namespace wevi_test::client {
namespace {

namespace netns = wevi_test::netns;
using host::TestController;

TEST(UpgradeShareTest, SilentFloodFromOneAddressLeavesAControllerFromAnotherItsConnect) {
  WEVI_REQUIRE_NETNS();
  use_temp_pinned_hosts();
  netns::Namespace ns("share");
  ASSERT_TRUE(ns.ok() && ns.lo_up());
  // Connections to 127.0.0.3 leave from 127.0.0.3 (by default every loopback one leaves from 127.0.0.1).
  ASSERT_TRUE(ns.ip("route add local 127.0.0.3/32 dev lo scope host src 127.0.0.3 table local"));
  auto backend = std::make_shared<host::NiceFakeHostBackend>(host::unique_host_id());
  wevi_zivara::udp_fast::ActiveMuxSlot udp_slot;
  std::optional<wevi_zivara::rt::WatchSender<bool>> stop;
  netns::in_netns(ns.name(), [&] {
    auto [tx, rx] = wevi_zivara::rt::make_watch<bool>(false);
    stop.emplace(std::move(tx));
    wevi_zivara::server::ListenerOptions opts;
    opts.udp_env = wevi_test::udp::quiet_env(&wevi_zivara::rt::system_clock(), &udp_slot);
    const auto port = wevi_zivara::server::spawn_wrp_host_server("127.0.0.3:0", backend, rx, opts);
    ASSERT_TRUE(port.has_value()) << port.error();

    // More silent connections from 127.0.0.2 than there are permits: once the
    // host has dropped the surplus, the flood holds every permit.
    constexpr std::size_t kFlood = wevi_zivara::server::kUpgradePermits + 4;
    std::vector<std::unique_ptr<TestController>> flood;
    for (std::size_t i = 0; i < kFlood; ++i) {
      flood.push_back(std::make_unique<TestController>());
      ASSERT_TRUE(flood.back()->connect(*port, "127.0.0.2", "127.0.0.3"));
    }
    auto open_count = [&] { return std::count_if(flood.begin(), flood.end(), [](auto& c) { return c->open_now(); }); };
    ASSERT_TRUE(host::eventually([&] { return open_count() == wevi_zivara::server::kUpgradePermits; }));

    // The flood goes on while the controller connects: a source that holds the
    // most cannot win a permit back.
    std::atomic<bool> flooding{true};
    netns::NsThread renewal(ns.name(), [&] {
      std::vector<std::unique_ptr<TestController>> more;
      while (flooding.load() && more.size() < 400) {
        more.push_back(std::make_unique<TestController>());
        if (!more.back()->connect(*port, "127.0.0.2", "127.0.0.3")) break;
      }
    });

    ClientRuntime runtime;
    cl::ConnectArgs args;
    args.address = "127.0.0.3:" + std::to_string(*port);
    args.client_name = "Client Under Test";
    args.client_platform = "linux";
    args.security_pin = backend->pin;
    backend->set_targets({target("desk-1")});
    auto c = runtime.run(cl::connect_with_account(args, cl::ConnectContext{}));
    flooding = false;
    ASSERT_TRUE(c.has_value()) << c.error();
    // The flood's connections live 3 s unless they give way: with some still
    // open, the controller did not wait for them to expire.
    EXPECT_GE(open_count(), 1) << "the controller got in only once the flood's upgrade time was over";
    auto reply = runtime.run((*c)->call_rpc(wevi_proto::WrpRpcRequest(wevi_proto::request::ListTargets{}), 30, {}));
    ASSERT_TRUE(reply.has_value()) << reply.error();
    const auto* targets = reply->get<wevi_proto::event::TargetsSnapshot>();
    ASSERT_NE(targets, nullptr);
    ASSERT_EQ(targets->targets.size(), 1u);
    EXPECT_EQ(targets->targets[0].id, "desk-1");
    (*c)->disconnect();
  });
  if (stop) stop->send(true);
  EXPECT_TRUE(host::eventually([&] { return backend.use_count() == 1; }));
}

}  // namespace
}  // namespace wevi_test::client
