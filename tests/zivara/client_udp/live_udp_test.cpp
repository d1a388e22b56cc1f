// Our controller connected to our host on 127.0.0.1, with the fast path
// served by our host UDP multiplexer: the welcome's offer, the path coming
// up, stills and ffmpeg-made H.264 reaching the frame store as UDP
// fragments, input and acknowledgements leaving as control datagrams, and
// forced re-binds on a live session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <random>

#include "proto/wire/video_packet.hpp"
#include "support/temp_files.hpp"
#include "udp_host.hpp"
#include "zivara/client_media/annex_b_units.hpp"
#include "zivara/client_media/decoder_loop.hpp"
#include "zivara/client_media/live_fixture.hpp"

namespace {

using namespace wevi_test::client_udp;
namespace wire = wevi_proto::wire;
using wevi_test::client_media::DecoderLoop;
using wevi_test::host::eventually;
using wire::WrpInputPacket;

uf::Bytes noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  uf::Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

class UdpLiveTest : public wevi_test::client_media::LiveMediaTest {
 protected:
  void SetUp() override {
    LiveMediaTest::SetUp();
    backend_->set_targets({wevi_test::client::target("display-0")});
    start();
    ASSERT_TRUE(host_.ok());
  }
  std::shared_ptr<cl::WrpZivaraClient> connect_offered(cl::AmendWelcome offer) {
    auto ctx = context();
    ctx.amend_welcome = std::move(offer);
    return keep(connect(*backend_->pin, std::move(ctx)));
  }
  // Connected with the fast path up on both ends.
  std::shared_ptr<cl::WrpZivaraClient> connect_active() {
    auto c = connect_offered(host_.offer());
    if (!c) return nullptr;
    EXPECT_TRUE(c->udp_fast) << "the offer was not taken";
    EXPECT_TRUE(eventually([&] { return c->udp_fast_active.load() && host_.handle().is_active(); }))
        << "the path never came up";
    return c;
  }
  std::vector<wire::VideoFrameAck> acks_for(std::uint32_t seq) {
    std::vector<wire::VideoFrameAck> out;
    (void)eventually([&] {
      out.clear();
      for (const auto& p : host_.control_packets(0))
        if (auto a = wire::VideoFrameAck::decode(p); a && a->acked_seq == seq) out.push_back(*a);
      return !out.empty();
    });
    return out;
  }

  UdpHost host_{asio::ip::make_address("127.0.0.1")};
};

TEST_F(UdpLiveTest, OnlyAUsableOfferStartsTheFastPath) {
  struct Case {
    const char* name;
    std::function<void(wevi_proto::event::Welcome&)> change;
    bool fast_path;
  };
  const auto offer = host_.offer();
  const Case cases[] = {
      {"offered", offer, true},
      {"port 0", [&](auto& w) { offer(w), w.udp_port = 0; }, false},
      {"no key", [&](auto& w) { offer(w), w.udp_key_hex.reset(); }, false},
      {"31-byte key", [&](auto& w) { offer(w), w.udp_key_hex = w.udp_key_hex->substr(0, 62); }, false},
      {"not hex", [&](auto& w) { offer(w), w.udp_key_hex = std::string(64, 'g'); }, false},
      {"key with spaces", [&](auto& w) { offer(w), w.udp_key_hex = "  " + *w.udp_key_hex + "\n"; }, true},
      {"no offer", [](auto& w) { w.udp_port.reset(), w.udp_key_hex.reset(); }, false},
  };
  for (const auto& c : cases) {
    host_.renew();
    auto client = connect_offered(c.change);
    ASSERT_TRUE(client) << c.name;
    EXPECT_EQ(client->udp_fast != nullptr, c.fast_path) << c.name;
    if (c.fast_path)
      EXPECT_TRUE(eventually([&] { return client->udp_fast_active.load(); })) << c.name;
    else
      EXPECT_FALSE(client->rebind_udp_fast_path_with_mode(false)) << c.name;
    EXPECT_TRUE(client->is_connected()) << c.name;
    client.reset();
    release_clients();
  }
}

TEST_F(UdpLiveTest, StillsArriveAsFragmentsPixelExactAndAreAcknowledgedOverUdp) {
  auto client = connect_active();
  ASSERT_TRUE(client);
  // Echoes of the keep-alive pings set the round trip.
  EXPECT_TRUE(eventually([&] {
    const auto rtt = client->rtt_ms.load();
    return rtt >= 1 && rtt <= 5000;
  }));
  constexpr std::uint32_t kW = 256, kH = 128;  // 131 KB: 118 fragments
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    const auto rgba = noise(std::size_t{kW} * kH * 4, seq);
    ASSERT_TRUE(host_.send_frame(100 + seq, raw_still_packet(kW, kH, seq, rgba))) << seq;
    ASSERT_TRUE(eventually([&] {
      auto f = client->frame_store->latest();
      return f && f->seq == seq;
    })) << "still "
        << seq;
    const auto f = client->frame_store->latest();
    EXPECT_EQ(f->width, kW);
    EXPECT_TRUE(*f->rgba == rgba) << "still " << seq << " is not pixel-exact";
    EXPECT_FALSE(acks_for(seq).empty()) << "no acknowledgement of " << seq << " came over UDP";
  }
  EXPECT_TRUE(client->udp_fast_active.load());
  EXPECT_TRUE(client->is_connected());
}

TEST_F(UdpLiveTest, EncodedVideoOverUdpDecodesCleanly) {
  wevi_test::TempDir dir;
  const auto& codec = wevi_test::client_media::kEncodedCodecs[0];  // H.264
  const auto units = wevi_test::client_media::encode_test_pattern(codec, 2, dir.path() / "source.h264");
  ASSERT_GE(units.size(), 60u);
  auto client = connect_active();
  ASSERT_TRUE(client);
  const auto received = dir.path() / "received.h264";
  DecoderLoop decoder(*client, received);
  for (std::uint32_t seq = 1; seq <= units.size(); ++seq) {
    ASSERT_TRUE(host_.send_frame(seq, h264_unit_packet(seq, units[seq - 1].bytes, units[seq - 1].has_params))) << seq;
    ASSERT_TRUE(eventually([&] { return decoder.last() == seq; })) << "unit " << seq;
  }
  decoder.stop();
  std::vector<std::uint32_t> expected(units.size());
  std::iota(expected.begin(), expected.end(), 1u);
  EXPECT_EQ(decoder.handed(), expected);
  EXPECT_EQ(wevi_test::client_media::ffmpeg_decode_problems(received), "");
  EXPECT_EQ(client->video_loss_events.load(), 0u) << "loopback loses nothing";
}

TEST_F(UdpLiveTest, InputLeavesAsControlDatagramsExceptBehindAHeldKey) {
  auto client = connect_active();
  ASSERT_TRUE(client);
  auto fresh = [&](std::uint32_t seq) {
    // A frame just arrived, so the path is known to work.
    ASSERT_TRUE(host_.send_frame(seq, raw_still_packet(4, 4, seq, uf::Bytes(64, 9))));
    ASSERT_TRUE(eventually([&] { return client->frame_store->latest_seq() == seq; }));
  };
  // The control packets other than acknowledgements, once there are `n`.
  auto inputs_when = [&](std::size_t n) {
    std::vector<uf::Bytes> v;
    (void)eventually([&] {
      v = host_.control_packets(0);
      std::erase_if(v, [](const uf::Bytes& p) { return !p.empty() && p[0] == 0x11; });
      return v.size() >= n;
    });
    return v;
  };
  fresh(1);
  host_.forget_control();
  const WrpInputPacket moves[] = {WrpInputPacket::Pointer{false, 100, 200, 1}, WrpInputPacket::Nav{3},
                                  WrpInputPacket::Pointer{false, 101, 201, 0}};
  for (const auto& m : moves) ASSERT_TRUE(client->send_input_now(m).has_value());
  std::vector<uf::Bytes> want;
  for (const auto& m : moves) want.push_back(m.encode());
  EXPECT_EQ(inputs_when(want.size()), want) << "all, in order";
  EXPECT_TRUE(backend_->inputs().empty()) << "nothing took the session";

  // Shift down: the key and every input after it take the session, in order.
  host_.forget_control();
  fresh(2);
  ASSERT_TRUE(client->send_hid_key_with_locks(225, true, 0x02, 0).has_value());
  const WrpInputPacket click = WrpInputPacket::Pointer{false, 5, 6, 1};
  ASSERT_TRUE(client->send_input_now(click).has_value());
  ASSERT_TRUE(client->send_hid_key_with_locks(225, false, 0, 0).has_value());
  ASSERT_TRUE(eventually([&] { return backend_->inputs().size() >= 3; }));
  const auto got = backend_->inputs();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], WrpInputPacket(WrpInputPacket::HidKey{225, true, 0x02, 0}));
  EXPECT_EQ(got[1], click);
  EXPECT_EQ(got[2], WrpInputPacket(WrpInputPacket::HidKey{225, false, 0, 0}));
  EXPECT_TRUE(inputs_when(0).empty());

  // Released: input right after a key-up still follows it on the session
  // (the key-up may not have arrived yet), merged pointer moves included,
  // until the host's Pong to the writer's next Ping shows that it has
  // everything; then UDP again.
  const std::size_t before = backend_->inputs().size();
  ASSERT_TRUE(client->send_hid_key_with_locks(224, true, 0x01, 0).has_value());
  ASSERT_TRUE(client->send_hid_key_with_locks(224, false, 0, 0).has_value());
  const WrpInputPacket moves_after[] = {WrpInputPacket::Pointer{false, 0, 10, 10},
                                        WrpInputPacket::Pointer{false, 0, 11, 11},
                                        WrpInputPacket::Pointer{false, 0, 12, 12}};
  for (const auto& m : moves_after) ASSERT_TRUE(client->send_input_now(m).has_value());
  ASSERT_TRUE(client->send_input_now(click).has_value());
  ASSERT_TRUE(eventually([&] {
    const auto in = backend_->inputs();
    return !in.empty() && in.back() == click;
  }));
  auto after = backend_->inputs();
  after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(before));
  ASSERT_GE(after.size(), 4u);
  EXPECT_EQ(after[0], WrpInputPacket(WrpInputPacket::HidKey{224, true, 0x01, 0}));
  EXPECT_EQ(after[1], WrpInputPacket(WrpInputPacket::HidKey{224, false, 0, 0}));
  EXPECT_EQ(after[after.size() - 2], moves_after[2]) << "the moves arrive (perhaps merged) before the click";
  EXPECT_TRUE(inputs_when(0).empty()) << "nothing took UDP behind the key-up";
  ASSERT_TRUE(eventually([&] { return client->input_fence->settled(); })) << "no Pong answered the writer's Ping";
  fresh(3);
  ASSERT_TRUE(client->send_input_now(click).has_value());
  EXPECT_THAT(inputs_when(1), testing::ElementsAre(click.encode()));
}

TEST_F(UdpLiveTest, FiftyForcedReBindsLeaveNoDescriptorAndThePathComesBack) {
  auto client = connect_active();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->rebind_udp_fast_path_with_mode(false));  // what the process keeps, opened once
  ASSERT_TRUE(eventually([&] { return client->udp_fast_active.load(); }));
  const std::size_t before = open_descriptors();
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(client->rebind_udp_fast_path_with_mode(i % 2 == 0)) << i;
  // The tasks let go of the replaced sockets once they see the last one, and
  // the host follows the newest socket on its burst, or at the latest on the
  // next keep-alive ping: one keep-alive round, and one more for a loaded
  // machine.
  const auto round = 2 * cl::kUdpPingPeriod;
  EXPECT_TRUE(eventually([&] { return open_descriptors() <= before; }, round))
      << open_descriptors() << " descriptors, " << before << " before";
  // Frames come again: any frame sent from here on arrives.
  constexpr std::uint32_t kFirst = 10;
  std::uint32_t seq = kFirst;
  EXPECT_TRUE(eventually(
      [&] {
        (void)host_.send_frame(seq, raw_still_packet(4, 4, seq, uf::Bytes(64, 1)));
        ++seq;
        return client->frame_store->latest_seq().value_or(0) >= kFirst;
      },
      round));
  EXPECT_TRUE(client->is_connected());
}

}  // namespace

namespace {

// Our host's own offer: its listener binds the multiplexer beside its TCP
// port and registers each session in its welcome; its video pump sends over
// the fast path, its UDP input route dispatches.
class HostOfferTest : public wevi_test::client_media::LiveMediaTest {
 protected:
  void SetUp() override {
    LiveMediaTest::SetUp();
    backend_->set_targets({wevi_test::client::target("display-0")});
    start();
  }
};

TEST_F(HostOfferTest, StillsAndInputTakeTheFastPathOfOurHost) {
  auto client = connect_client();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->udp_fast) << "our host offers its fast path in the welcome";
  ASSERT_TRUE(eventually([&] { return client->udp_fast_active.load(); })) << "the path never came up";
  ASSERT_TRUE(subscribe(*client));
  const auto px = noise(std::size_t{64} * 48 * 4, 5);
  backend_->set_frame(64, 48, px, 21);
  ASSERT_TRUE(eventually([&] {
    auto f = client->frame_store->latest();
    return f && f->seq == 21;
  }));
  EXPECT_TRUE(*client->frame_store->latest()->rgba == px);
  const WrpInputPacket move = WrpInputPacket::Pointer{false, 7, 8, 0};
  ASSERT_TRUE(client->send_input_now(move).has_value());
  ASSERT_TRUE(eventually([&] { return !backend_->inputs().empty(); }));
  EXPECT_EQ(backend_->inputs().back(), move);
  EXPECT_TRUE(client->is_connected());
}

}  // namespace
