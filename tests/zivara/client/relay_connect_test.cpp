// A connect through the host tests' splicing relay (Python websockets on both
// legs) to our host's relay-attached session.
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "client_fixture.hpp"
#include "support/peers.hpp"
#include "zivara/server/relay.hpp"

namespace wevi_test::client {
namespace {

using testing::_;
using wevi_proto::WrpRpcRequest;
using wevi_proto::request::ListTargets;

class RelayConnectTest : public ClientFixture {};

TEST_F(RelayConnectTest, ConnectThroughTheRelayServesCallsAndEndsTheHostsLeg) {
  wevi_test::Peer relay({"/usr/bin/python3", WEVI_SPLICE_RELAY, "1", "2"});
  ASSERT_TRUE(relay.started()) << relay.describe();
  const auto port = relay.wait_line("listening ");
  ASSERT_TRUE(port) << relay.describe();
  const std::string base = "ws://127.0.0.1:" + *port + "/v1/relay/client-test";
  backend_->set_targets({target("relayed-desk")});
  EXPECT_CALL(*backend_, on_controller_connected(_, _, _, "cloud-relay", true)).Times(1);
  // On a strand, as the listener runs its sessions.
  auto host = asio::co_spawn(
      asio::make_strand(runtime_.executor()),
      wevi_zivara::server::connect_host_to_relay_ws_with_paired_notify(base + "?side=host", backend_, std::nullopt),
      asio::use_future);
  ASSERT_TRUE(relay.wait_output("waiting /v1/relay/client-test host")) << relay.describe();

  auto a = args(*backend_->pin);
  a.address = base + "?side=ctl";
  auto c = runtime_.run(cl::connect_via_relay_with_account(a, context()));
  ASSERT_TRUE(c.has_value()) << c.error() << "\n" << relay.describe();
  auto& client = **c;
  EXPECT_TRUE(client.identity.via_relay);
  EXPECT_EQ(client.identity.host_id, backend_->host_identity().host_id);
  auto r = runtime_.run(client.call_rpc(WrpRpcRequest(ListTargets{}), 10));
  ASSERT_TRUE(r.has_value()) << r.error();
  auto* snap = r->get<wevi_proto::event::TargetsSnapshot>();
  ASSERT_TRUE(snap && snap->targets.size() == 1);
  EXPECT_EQ(snap->targets[0].id, "relayed-desk");

  // The controller leaves: the relay closes the host's leg and its session ends.
  client.disconnect();
  ASSERT_EQ(host.wait_for(30s), std::future_status::ready) << relay.describe();
  EXPECT_TRUE(host.get().has_value());
}

}  // namespace
}  // namespace wevi_test::client
