// Sessions whose WebSocket runs over the reliable UDP stream: their fast
// path takes the stream's socket, peer and fast channel, the channel only
// once; the receive task reads that channel, never the socket (the stream's
// own receive task does); a session that finds the channel taken runs
// without a fast path. With a test socket playing the host, and against our
// host on 127.0.0.1, whose multiplexer takes both the stream and the path.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "udp_rig.hpp"
#include "zivara/client_media/live_fixture.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/server_udp/udp_host_fixture.hpp"
#include "zivara/udp_stream/client.hpp"
#include "zivara/ws/client.hpp"

namespace {

using namespace wevi_test::client_udp;
namespace us = wevi_zivara::udp_stream;
namespace ws = wevi_zivara::ws;
using wevi_test::host::eventually;

// A stream's client transport as the connect leaves it: a socket connected
// to the test's host socket, and the fast channel, which the test fills.
struct StreamTransportRig {
  StreamTransportRig() {
    auto s = cl::bind_connected_client_udp_socket_with_mode(runtime.executor(), host.local(), false);
    EXPECT_TRUE(s.has_value());
    if (s) socket = s->socket;
    transport = std::make_shared<us::SharedClientUdpTransport>(host.local(), socket, us::FastReceiver(fast));
  }
  std::optional<cl::StreamUdpPath> share() {
    return cl::share_stream_udp_path(runtime.executor(), *transport, cipher_of(test_key()), nullptr);
  }

  wevi_zivara::rt::Runtime runtime{1};
  wevi_test::udp::TestSocket host{udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::shared_ptr<us::BoundedQueue<uf::Bytes>> fast =
      std::make_shared<us::BoundedQueue<uf::Bytes>>(runtime.executor(), us::kFastQueueBound);
  std::shared_ptr<udp::socket> socket;
  std::shared_ptr<us::SharedClientUdpTransport> transport;
};

TEST(UdpOverStream, TheFastChannelIsTakenOnceWithTheStreamsSocketAndPeer) {
  StreamTransportRig rig;
  auto first = rig.share();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->endpoint->host_udp_addr, rig.host.local());
  const auto current = first->endpoint->current();
  ASSERT_TRUE(current);
  EXPECT_EQ((*current)->socket, rig.socket) << "no socket of its own";
  EXPECT_FALSE((*current)->bound_to_physical_nic);
  EXPECT_FALSE(rig.share()) << "a second session on the same transport";
  EXPECT_FALSE(rig.transport->take_fast_rx());
}

TEST(UdpOverStream, TheReceiveTaskReadsTheChannelAndAnswersOnTheStreamsSocket) {
  std::promise<void> ended;
  auto task_ended = ended.get_future();
  // The rig's runtime outlives the client, which holds a socket of it.
  StreamTransportRig rig;
  wevi_test::client_media::LocalClient local;
  auto path = rig.share();
  ASSERT_TRUE(path);
  local.client->udp_fast = path->endpoint;
  auto time =
      std::make_shared<cl::SessionTime>(&wevi_zivara::rt::system_clock(), wevi_zivara::rt::system_clock().now());
  asio::co_spawn(asio::make_strand(rig.runtime.executor()),
                 cl::udp_receive_task(local.client, path->endpoint, time, local.client->shutdown_signal(),
                                      path->endpoint->generation(), false, std::move(path->fast_rx)),
                 [&ended](std::exception_ptr) { ended.set_value(); });
  const auto host_cipher = cipher_of(test_key());
  const auto host_opener = cipher_of(test_key());

  // A datagram on the wire is the stream's to read: the task leaves it.
  const auto on_wire = host_cipher->seal_datagram(uf::kTypeEcho, uf::kChannelHost, echo_of(0));
  ASSERT_TRUE(on_wire);
  rig.host.send(*on_wire, rig.socket->local_endpoint());

  // A raw still in three fragments and a parity record, through the channel.
  uf::Bytes px(20 * 30 * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 5);
  auto sealed = uf::fragment_and_seal_video_frame_with_fec(*host_cipher, 9, raw_still_packet(20, 30, 7, px), 3);
  ASSERT_TRUE(sealed);
  for (std::size_t i = 0; i < sealed->size(); ++i)
    EXPECT_TRUE(rig.fast->offer(uf::Bytes((*sealed)[i].begin(), (*sealed)[i].end())));
  ASSERT_TRUE(eventually([&] { return local.client->frame_store->latest().has_value(); }, 10s));
  const auto f = local.client->frame_store->latest();
  EXPECT_EQ(f->seq, 7u);
  EXPECT_TRUE(*f->rgba == px);
  EXPECT_TRUE(local.client->udp_fast_active.load());

  // The path's first ping (flag 1) left on the stream's socket.
  bool ping = false;
  while (auto d = rig.host.recv(5s)) {
    auto opened = host_opener->open_datagram_in_place_detailed(uf::kChannelController, d->first);
    if (!opened || opened->type != uf::kTypePing) continue;
    EXPECT_EQ(d->second, rig.socket->local_endpoint());
    ASSERT_EQ(opened->plaintext.size(), 9u);
    EXPECT_EQ(opened->plaintext[8], 1);
    ping = true;
    break;
  }
  EXPECT_TRUE(ping) << "no ping with flag 1";
  std::array<std::uint8_t, 2048> buf{};
  EXPECT_EQ(::recv(rig.socket->native_handle(), buf.data(), buf.size(), MSG_DONTWAIT),
            static_cast<ssize_t>(on_wire->size()))
      << "the task read the stream's socket";

  // An echo through the channel sets the round-trip time.
  local.client->rtt_ms.store(0);
  auto echo = host_cipher->seal_datagram(uf::kTypeEcho, uf::kChannelHost, echo_of(0));
  ASSERT_TRUE(echo);
  EXPECT_TRUE(rig.fast->offer(std::move(*echo)));
  EXPECT_TRUE(eventually([&] { return local.client->rtt_ms.load() >= 1; }, 10s));
  EXPECT_LE(local.client->rtt_ms.load(), cl::kUdpMaxRttMs);

  // The stream gone (its receive task closes the channel): the task ends,
  // the session does not.
  EXPECT_EQ(task_ended.wait_for(200ms), std::future_status::timeout);
  rig.fast->close_sending();
  EXPECT_EQ(task_ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(local.client->is_connected());
}

// The streams the WebSocket client opened, recorded; optionally with their
// fast channel taken away before the session starts.
struct OpenedStreams {
  std::mutex mutex;
  bool take_channel_first = false;
  std::shared_ptr<us::SharedClientUdpTransport> last;
  std::optional<us::FastReceiver> taken;
};

asio::awaitable<wevi_zivara::rt::IoResult<std::shared_ptr<ws::ReliableByteStream>>> recording_connect(
    std::shared_ptr<OpenedStreams> rec, udp::endpoint peer, std::chrono::steady_clock::duration limit) {
  auto r = co_await us::connect_udp_reliable_stream(peer, limit);
  if (!r) co_return std::unexpected(r.error());
  {
    std::lock_guard lock(rec->mutex);
    rec->last = (*r)->client_transport();
    if (rec->take_channel_first) rec->taken = rec->last->take_fast_rx();
  }
  co_return std::shared_ptr<ws::ReliableByteStream>(std::move(*r));
}

class UdpOverStreamSession : public wevi_test::client_media::LiveMediaTest {
 protected:
  void SetUp() override {
    LiveMediaTest::SetUp();
    backend_->set_targets({wevi_test::client::target("display-0")});
    udp_env_ = wevi_test::udp::quiet_env(&wevi_zivara::rt::system_clock(), &slot_);
    start();
    ws::install_udp_connector([rec = opened_](udp::endpoint peer, std::chrono::steady_clock::duration limit) {
      return recording_connect(rec, peer, limit);
    });
  }
  void TearDown() override {
    us::install_udp_stream_connector();
    LiveMediaTest::TearDown();
  }

  wevi_zivara::udp_fast::ActiveMuxSlot slot_;
  std::shared_ptr<OpenedStreams> opened_ = std::make_shared<OpenedStreams>();
};

TEST_F(UdpOverStreamSession, TheSessionTakesTheChannelAndWithoutItRunsOnItsWebSocketAlone) {
  struct Case {
    const char* name;
    bool channel_taken_before;
  };
  for (const Case c : {Case{"the session takes the channel", false}, Case{"the channel taken before", true}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(opened_->mutex);
      opened_->take_channel_first = c.channel_taken_before;
    }
    auto a = args(*backend_->pin);
    a.address = "udp://127.0.0.1:" + std::to_string(port_);
    auto client = keep(run(cl::connect_with_account(a, context())));
    ASSERT_TRUE(client);
    std::shared_ptr<us::SharedClientUdpTransport> transport;
    {
      std::lock_guard lock(opened_->mutex);
      transport = opened_->last;
    }
    ASSERT_TRUE(transport);
    if (c.channel_taken_before) {
      EXPECT_FALSE(client->udp_fast) << "nothing else may read the stream's socket";
    } else {
      ASSERT_TRUE(client->udp_fast) << "our host offers its fast path";
      EXPECT_EQ(client->udp_fast->host_udp_addr, transport->peer());
      EXPECT_EQ(client->udp_fast->current().value()->socket, transport->socket());
      EXPECT_FALSE(transport->take_fast_rx()) << "the session took it";
      // Only the channel feeds the receive task: the host was heard there.
      EXPECT_TRUE(eventually([&] { return client->udp_fast_active.load(); }, 20s)) << "the path never came up";
    }
    ASSERT_TRUE(subscribe(*client));
    wevi_test::udp_host::FrameTicker ticker(*backend_, 64, 48, 1, 100ms);
    EXPECT_TRUE(eventually([&] { return client->frame_store->latest_seq().value_or(0) >= 5; }, 30s))
        << "pictures stopped at " << client->frame_store->latest_seq().value_or(0);
    auto targets = run(client->refresh_targets());
    ASSERT_TRUE(targets.has_value()) << targets.error();
    EXPECT_EQ(targets->size(), 1u);
    EXPECT_EQ(client->udp_fast_active.load(), !c.channel_taken_before);
    EXPECT_TRUE(client->is_connected());
    client.reset();
    release_clients();
  }
}

}  // namespace
