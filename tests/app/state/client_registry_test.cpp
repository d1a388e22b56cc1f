// `get_client` against our host: a live session is found by its exact host id; once the
// host has gone, the first lookup says "disconnected" and takes the client out with its
// local port-forward listener, the next says "is not connected". A client with a live
// port forward is kept when its last window closes.
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "host_client.hpp"
#include "state_fixture.hpp"
#include "support/peers.hpp"
#include "zivara/client/client.hpp"

namespace {

using namespace wevi_test::app_state;

bool accepts_connections(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  std::error_code ec;
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

TEST_F(StateTest, GetClientFindsLiveSessionsAndDropsEndedOnes) {
  LiveHost host(tmp_.path() / "host");
  ASSERT_NE(host.child.start(), 0) << host.child.describe();
  auto s = make_state();
  auto client = host.connect();
  ASSERT_TRUE(client) << client.error();
  const std::string id = host.child.host_id;
  s->clients->insert(id, *client);

  EXPECT_EQ(get_client(*s, id), *client);
  EXPECT_EQ(get_client(*s, " " + id), std::unexpected("host ' " + id + "' is not connected"));

  auto forward =
      (*client)->open_local_port_forward_with_origin("", "127.0.0.1", 9, 0, "127.0.0.1", "test", std::nullopt, false);
  ASSERT_TRUE(forward) << forward.error();
  ASSERT_TRUE(accepts_connections(forward->local_port));
  EXPECT_TRUE(s->should_preserve_client_on_window_close(id, **client));

  ASSERT_TRUE(host.child.stop()) << host.child.describe();
  ASSERT_TRUE(wevi_test::wait_until([&] { return !(*client)->is_connected(); }));
  EXPECT_EQ(get_client(*s, id), std::unexpected("host '" + id + "' disconnected"));
  EXPECT_TRUE((*client)->list_local_port_forwards().empty());
  EXPECT_TRUE(wevi_test::wait_until([&] { return !accepts_connections(forward->local_port); }))
      << "no listener stays open";
  EXPECT_EQ(get_client(*s, id), std::unexpected("host '" + id + "' is not connected"));
}

}  // namespace
