// A controller that reaches the host only over UDP: a reliable UDP stream
// to the listener's port, the WebSocket upgrade through the multiplexer's
// stream acceptor, then the same session as over TCP, ended by the host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "udp_host_fixture.hpp"
#include "zivara/udp_stream/client.hpp"

namespace {

using namespace wevi_test::udp_host;
namespace ws = wevi_zivara::ws;

class UdpStreamSessionTest : public UdpHostFixture {};

TEST_F(UdpStreamSessionTest, AStreamToTheListenersUdpPortCarriesUpgradeHelloAndRequestsUntilTheHostEndsIt) {
  wevi_proto::ZivaraTargetSummary target;
  target.id = "primary";
  backend_->set_targets({target});
  const UdpEndpoint listener_udp(asio::ip::make_address("127.0.0.1"), port_);
  host::TestController c;
  ASSERT_TRUE(c.connect_with([&](asio::any_io_executor) -> asio::awaitable<std::optional<ws::WsStream>> {
    auto s = co_await wevi_zivara::udp_stream::connect_udp_reliable_stream(listener_udp, 1200ms);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    if (!s) co_return std::nullopt;
    co_return ws::WsStream(ws::WsStream::Udp(std::move(*s)));
  }));
  ASSERT_TRUE(c.upgrade());
  ASSERT_TRUE(c.handshake());
  c.send_request(wevi_proto::WrpRpcRequest(c.hello(*backend_->pin)), 1);
  auto r = c.receive();
  ASSERT_TRUE(r.message && r.message->get<ev::Welcome>()) << r.text;
  // The fast path shares the stream's socket, so the host offers it too.
  auto offer = udp_offer(r);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->port, port_);

  ASSERT_TRUE(c.send_request(wevi_proto::WrpRpcRequest(rq::ListTargets{}), 2));
  auto t = c.receive();
  ASSERT_TRUE(t.message) << t.text;
  auto* snap = t.message->get<ev::TargetsSnapshot>();
  ASSERT_NE(snap, nullptr) << t.text;
  EXPECT_EQ(t.req_id, 2u);
  ASSERT_EQ(snap->targets.size(), 1u);
  EXPECT_EQ(snap->targets[0].id, "primary");

  // The host ends the session while the controller keeps its end of the
  // stream open: after the Close the host's end of the stream goes too (its
  // FIN arrives), without waiting for the controller's FIN, which never
  // comes, or for 35 s of silence, which the controller's keep-alives prevent.
  ++backend_->kick_epoch;
  EXPECT_TRUE(c.closed_within(10s)) << "no Close";
  EXPECT_TRUE(c.closed_within(10s)) << "the host's end of the stream stayed open";
}

}  // namespace
