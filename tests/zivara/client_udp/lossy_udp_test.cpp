// The fast path over a lossy link (the test support's forwarder, 10 ms each
// way, 1 % and 5 % loss each way): our host and its UDP multiplexer in
// namespace A, our controller in B. Stills cut into 28 fragments are
// rebuilt from parity and NACKs pixel-exact; ffmpeg-made H.264 sent over
// the same path still decodes cleanly as the decoder loop hands it out,
// every key frame included.
#include <gtest/gtest.h>

#include <random>

#include "proto/wire/video_packet.hpp"
#include "support/lossy_link.hpp"
#include "support/ns_loop.hpp"
#include "support/temp_files.hpp"
#include "udp_host.hpp"
#include "zivara/client_media/annex_b_units.hpp"
#include "zivara/client_media/decoder_loop.hpp"
#include "zivara/client_media/live_fixture.hpp"

namespace {

using namespace wevi_test::client_udp;
namespace netns = wevi_test::netns;
namespace wire = wevi_proto::wire;
namespace srv = wevi_zivara::server;
using wevi_test::host::eventually;

// Our host (listener and UDP multiplexer) in one namespace, our controller
// connected to it from another, the fast path up. A local of the test,
// made after the namespaces (it goes before them).
struct UdpSite {
  std::optional<UdpHost> host;
  std::optional<netns::NsLoop> loop;
  std::shared_ptr<cl::WrpZivaraClient> client;
};

class UdpSiteTest : public wevi_test::client_media::LiveMediaTest {
 protected:
  // `site.client` stays null (with the test failed) when anything fails.
  void open_site(UdpSite& site, const netns::Namespace& host_ns, const netns::Namespace& client_ns,
                 const std::string& host_ip) {
    auto [stop_tx, stop_rx] = wevi_zivara::rt::make_watch<bool>(false);
    stop_.emplace(std::move(stop_tx));
    auto port = netns::in_netns(host_ns.name(), [&] {
      srv::ListenerOptions opts;
      opts.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};  // no router to ask
      return std::optional(srv::spawn_wrp_host_server(host_ip + ":0", backend_, stop_rx, opts));
    });
    ASSERT_TRUE(port && *port) << (port ? port->error() : "the host's namespace could not be entered");
    netns::in_netns(host_ns.name(), [&] { site.host.emplace(asio::ip::make_address(host_ip)); });
    ASSERT_TRUE(site.host && site.host->ok());
    site.loop.emplace(client_ns.name());
    ASSERT_TRUE(site.loop->ok());
    auto a = args(*backend_->pin);
    a.address = host_ip + ":" + std::to_string(**port);
    auto ctx = context();
    ctx.amend_welcome = site.host->offer();
    auto client = keep(site.loop->run(cl::connect_with_account(a, std::move(ctx))));
    ASSERT_TRUE(client);
    ASSERT_TRUE(eventually([&] { return client->udp_fast_active.load() && site.host->handle().is_active(); }))
        << "the path never came up";
    site.client = std::move(client);
  }
};

class LossyUdpTest : public UdpSiteTest, public testing::WithParamInterface<double> {};

TEST_P(LossyUdpTest, FramesAreRebuiltAndTheH264ChainDecodes) {
  WEVI_REQUIRE_NETNS();
  const double loss = GetParam();
  netns::LossyLink link({.delay = std::chrono::milliseconds(10), .loss_a_to_b = loss, .loss_b_to_a = loss, .seed = 7});
  ASSERT_TRUE(link.ok()) << link.error();
  UdpSite site;
  open_site(site, link.a(), link.b(), netns::LossyLink::kAddrA);
  ASSERT_TRUE(site.client);
  auto& client = site.client;
  auto& host = site.host;
  host->handle().update_rtx_bitrate_bps(20'000'000);

  std::uint32_t frame_id = 0;
  auto send = [&](const uf::Bytes& packet) {
    ++frame_id;
    // The host falls back to the WebSocket while its side of the path is not active.
    return eventually([&] { return host->send_frame(frame_id, packet); }, std::chrono::milliseconds(10'000));
  };

  // Stills of 30,720 bytes of noise: 28 fragments, 7 parity groups.
  constexpr std::uint32_t kW = 96, kH = 80, kStills = 40;
  std::mt19937 rng(11);
  std::uint32_t rebuilt = 0;
  for (std::uint32_t seq = 1; seq <= kStills; ++seq) {
    uf::Bytes rgba(std::size_t{kW} * kH * 4);
    for (auto& x : rgba) x = static_cast<std::uint8_t>(rng());
    ASSERT_TRUE(send(raw_still_packet(kW, kH, seq, rgba))) << seq;
    // One frame at a time, as the link would carry a picture a while. A still
    // that parity and retransmission (650 ms at the host) could not rebuild
    // never comes; the wait is only room for a slow machine.
    if (!eventually([&] { return client->frame_store->latest_seq() == seq; }, std::chrono::milliseconds(10'000)))
      continue;
    const auto f = client->frame_store->latest();
    ASSERT_TRUE(f);
    EXPECT_TRUE(*f->rgba == rgba) << "still " << seq << " is not pixel-exact";
    ++rebuilt;
  }
  EXPECT_GE(rebuilt, kStills * 9 / 10) << "of " << kStills << " at " << loss * 100 << " % loss";
  EXPECT_GT(client->video_loss_events.load(), 0u) << "nothing was rebuilt from parity or retransmission";
  EXPECT_GT(link.dropped(), 0u);

  // H.264 units one by one, the decoder loop handing them out.
  wevi_test::TempDir dir;
  const auto units = wevi_test::client_media::encode_test_pattern(wevi_test::client_media::kEncodedCodecs[0], 2,
                                                                  dir.path() / "source.h264");
  ASSERT_GE(units.size(), 60u);
  const auto received = dir.path() / "received.h264";
  wevi_test::client_media::DecoderLoop decoder(*client, received);
  client->frame_store->prepare_for_resubscribe(true);
  for (std::uint32_t seq = 1; seq <= units.size(); ++seq) {
    ASSERT_TRUE(send(h264_unit_packet(seq, units[seq - 1].bytes, units[seq - 1].has_params))) << seq;
    (void)eventually([&] { return client->frame_store->latest_seq() >= seq; }, std::chrono::milliseconds(1000));
  }
  (void)eventually([&] { return decoder.last() == units.size(); });
  decoder.stop();
  // A unit of one fragment that is lost has nothing to rebuild it from, and
  // the chain waits for the next key frame; key frames (many fragments)
  // are rebuilt, so each of them starts the chain again.
  const auto handed = decoder.handed();
  for (std::uint32_t seq = 1; seq <= units.size(); ++seq) {
    if (units[seq - 1].has_params) {
      EXPECT_NE(std::find(handed.begin(), handed.end(), seq), handed.end()) << "key frame " << seq;
    }
  }
  EXPECT_EQ(wevi_test::client_media::ffmpeg_decode_problems(received), "");
  EXPECT_TRUE(client->is_connected());
  client.reset();
  release_clients();  // while the controller's namespace loop is still there
}

INSTANTIATE_TEST_SUITE_P(Loss, LossyUdpTest, testing::Values(0.01, 0.05), [](const auto& info) {
  return info.param < 0.02 ? std::string("OnePercent") : std::string("FivePercent");
});

}  // namespace

namespace {

// All UDP to the host dropped for 20 s by an nft rule in the host's
// namespace: the controller marks the path down after 4.5 s of silence and
// re-binds, the session stays up on its WebSocket, and the path comes back
// once the rule is gone.
class BlockedUdpTest : public UdpSiteTest {};

TEST_F(BlockedUdpTest, PathGoesDownReBindsAndComesBackWhileTheSessionStays) {
  if (auto why = netns::unavailable_reason({"nft"}); !why.empty()) GTEST_SKIP() << why;
  netns::Pair pair;
  ASSERT_TRUE(pair.ok);
  UdpSite site;
  open_site(site, pair.a, pair.b, "10.77.0.1");
  ASSERT_TRUE(site.client);
  auto& client = site.client;
  auto& host = site.host;
  auto generation = client->udp_fast->generation();
  const auto first_gen = generation.borrow();

  const std::string rule =
      "nft add table inet wzblock && nft add chain inet wzblock in '{ type filter hook input "
      "priority 0; }' && nft add rule inet wzblock in udp dport " +
      std::to_string(host->port()) + " drop";
  ASSERT_TRUE(pair.a.exec("sh -c \"" + rule + "\""));
  const auto blocked_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> down_after, silence_when_down;
  bool stayed_connected = true;
  while (std::chrono::steady_clock::now() - blocked_at < 20s) {
    if (!down_after && !client->udp_fast_active.load()) {
      const auto now = std::chrono::steady_clock::now();
      down_after = now - blocked_at;
      // The newest datagram the controller opened (its clock is the steady one).
      const std::chrono::steady_clock::time_point last_rx{
          std::chrono::nanoseconds(client->udp_fast->last_valid_rx_ns.load())};
      silence_when_down = now - last_rx;
    }
    stayed_connected &= client->is_connected();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(down_after) << "the path never went down";
  EXPECT_GE(*silence_when_down, 4500ms) << "silence counts from the last datagram, 4.5 s";
  EXPECT_LE(*down_after, 12s);
  const auto rebinds = generation.borrow() - first_gen;
  // The receive task re-binds at each 2 s wait that finds the silence 4.5 s
  // old, the keep-alive on every fourth silent 1.6 s tick: at most about 13.
  EXPECT_GE(rebinds, 2u) << "re-binds while the path is down";
  EXPECT_LE(rebinds, 16u);
  ASSERT_TRUE(pair.a.exec("nft delete table inet wzblock"));
  // The receive task re-binds at each 2 s wait while the path is down; that
  // re-bind's burst reaches the host and its echo comes back: one wait and a
  // keep-alive round, and one more round for a loaded machine.
  const auto back_within = cl::kUdpReceiveWait + 2 * cl::kUdpPingPeriod;
  EXPECT_TRUE(eventually([&] { return client->udp_fast_active.load() && host->handle().is_active(); }, back_within))
      << "the path did not come back";
  // Frames travel over UDP again: any frame sent from here on arrives.
  std::uint32_t seq = 1;
  EXPECT_TRUE(eventually(
      [&] {
        (void)host->send_frame(seq, raw_still_packet(4, 4, seq, uf::Bytes(64, 3)));
        ++seq;
        return client->frame_store->latest_seq().has_value();
      },
      2 * cl::kUdpPingPeriod));
  EXPECT_TRUE(stayed_connected && client->is_connected()) << "the session went down with its fast path";
  client.reset();
  release_clients();
}

}  // namespace
