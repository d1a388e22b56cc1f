// `get_client` against our host: a live session is found by its exact host id; once the
// host has gone, the first lookup says "disconnected" and takes the client out with its
// local port-forward listener, the next says "is not connected"; a client its host
// kicked stays registered for the sweep that closes its windows. A client with a live
// port forward is kept when its last window closes.
#include <signal.h>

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

// Our host started and our controller connected to it, registered in a fresh state.
class ClientRegistry : public StateTest {
 protected:
  void SetUp() override {
    ASSERT_NE(host.child.start(), 0) << host.child.describe();
    s = make_state();
    auto connected = host.connect();
    ASSERT_TRUE(connected) << connected.error();
    client = *connected;
    id = host.child.host_id;
    s->clients->insert(id, client);
  }

  LiveHost host{tmp_.path() / "host"};
  std::shared_ptr<ZivaraAppState> s;
  ZivaraAppState::ClientPtr client;
  std::string id;
};

TEST_F(ClientRegistry, GetClientFindsLiveSessionsAndDropsEndedOnes) {
  EXPECT_EQ(get_client(*s, id), client);
  EXPECT_EQ(get_client(*s, " " + id), std::unexpected("host ' " + id + "' is not connected"));

  auto forward =
      client->open_local_port_forward_with_origin("", "127.0.0.1", 9, 0, "127.0.0.1", "test", std::nullopt, false);
  ASSERT_TRUE(forward) << forward.error();
  ASSERT_TRUE(accepts_connections(forward->local_port));
  EXPECT_TRUE(s->should_preserve_client_on_window_close(id, *client));

  ASSERT_TRUE(host.child.peer().signal(SIGKILL));
  ASSERT_TRUE(wevi_test::wait_until([&] { return !client->is_connected(); }));
  EXPECT_FALSE(client->was_kicked());
  EXPECT_EQ(get_client(*s, id), std::unexpected("host '" + id + "' disconnected"));
  EXPECT_TRUE(client->list_local_port_forwards().empty());
  EXPECT_TRUE(wevi_test::wait_until([&] { return !accepts_connections(forward->local_port); }))
      << "no listener stays open";
  EXPECT_EQ(get_client(*s, id), std::unexpected("host '" + id + "' is not connected"));
}

TEST_F(ClientRegistry, GetClientLeavesAKickedSessionForTheSweep) {
  ASSERT_TRUE(host.child.kick()) << host.child.describe();
  ASSERT_TRUE(wevi_test::wait_until([&] { return client->was_kicked(); }));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get_client(*s, id), std::unexpected("host '" + id + "' disconnected"));
  const auto kept = s->clients->find(id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, client);
}

}  // namespace
