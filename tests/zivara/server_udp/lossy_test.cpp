// Our host in namespace A, the controller in namespace B, across the lossy
// link of the test support (10 ms each way, 1 % loss each way): a subscribed
// stream's LAN stills travel as UDP fragments and are rebuilt byte-identical,
// from parity and from retransmissions the controller asks for.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/netns.hpp"
#include "udp_host_fixture.hpp"
#include "zivara/media/still_encoders.hpp"
#include "zivara/udp_fast/lossy_fixture.hpp"

namespace {

using namespace wevi_test::udp_host;
namespace netns = wevi_test::netns;

constexpr std::uint32_t kLossyWidth = 256, kLossyHeight = 200;  // 204,800 bytes a picture

TEST(LossyUdpHost, StillsCrossTheLossyLinkRebuiltFromParityAndRetransmissions) {
  WEVI_REQUIRE_NETNS();
  netns::LossyLink link({.delay = 10ms, .loss_a_to_b = 0.01, .loss_b_to_a = 0.01});
  ASSERT_TRUE(link.ok()) << link.error();
  auto backend = std::make_shared<host::NiceFakeHostBackend>(host::unique_host_id());
  uf::ActiveMuxSlot slot;
  std::optional<wevi_zivara::rt::WatchSender<bool>> stop;
  // The listener (and its multiplexer) stops however the test ends.
  struct StopAtEnd {
    std::optional<wevi_zivara::rt::WatchSender<bool>>& s;
    ~StopAtEnd() {
      if (s) s->send(true);
    }
  } stop_at_end{stop};
  const auto port = netns::in_netns(link.a().name(), [&]() -> std::uint16_t {
    auto [tx, rx] = wevi_zivara::rt::make_watch<bool>(false);
    stop.emplace(std::move(tx));
    wevi_zivara::server::ListenerOptions opts;
    opts.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};
    opts.udp_env = tu::quiet_env(&wevi_zivara::rt::system_clock(), &slot);
    auto p = wevi_zivara::server::spawn_wrp_host_server(std::string(netns::LossyLink::kAddrA) + ":0", backend,
                                                        std::move(rx), opts);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
    return p.value_or(0);
  });
  ASSERT_NE(port, 0);
  FrameTicker ticker(*backend, kLossyWidth, kLossyHeight, 1, 80ms);

  std::size_t mismatched = 0;
  const auto stats = netns::in_netns(link.b().name(), [&]() -> std::optional<tu::ControllerStats> {
    host::TestController c;
    if (!c.connect(port, "", netns::LossyLink::kAddrA) || !c.upgrade() || !c.handshake()) return std::nullopt;
    c.send_request(wevi_proto::WrpRpcRequest(c.hello(*backend->pin)), 1);
    auto offer = udp_offer(c.receive());
    if (!offer) return std::nullopt;
    tu::ControllerEnd end(offer->key);
    const UdpEndpoint host_udp(asio::ip::make_address(netns::LossyLink::kAddrA), offer->port);
    if (!end.ping(host_udp)) return std::nullopt;
    c.send_request(rq::SubscribeStream{"display-0", 30, {}}, 2);
    auto st = end.run(
        host_udp,
        [&] {
          const auto& p = end.progress();
          return p.completed >= 20 && p.by_parity >= 1 && p.by_rtx >= 1;
        },
        [&](const uf::Bytes& frame, std::chrono::steady_clock::time_point) {
          const auto seq = frame_seq_of(frame);
          const auto expected = wevi_zivara::server::encode_video_frame_packet(
              noise_pixels(kLossyWidth, kLossyHeight, seq), kLossyWidth, kLossyHeight, seq, 0, 0);
          if (frame != expected) ++mismatched;
        },
        120s);
    return st;
  });
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->completed, 20u);
  EXPECT_GE(stats->by_parity, 1u);
  EXPECT_GE(stats->by_rtx, 1u);
  EXPECT_GE(stats->nacks_sent, 1u);
  EXPECT_EQ(mismatched, 0u);
  EXPECT_GT(link.dropped(), 0u);
  stop->send(true);
  EXPECT_TRUE(host::eventually([&] { return backend.use_count() == 1; }));
}

}  // namespace
