// Inbound video and audio: still frames made by the host's own encoders
// decode pixel-exact into the store, inflation holds to the exact size,
// frames are acknowledged by their rules, audio keeps a short queue.
#include <gtest/gtest.h>

#include <random>

#include "local_client.hpp"
#include "zivara/media/still_encoders.hpp"

namespace {

using namespace wevi_test::client_media;
using namespace std::chrono_literals;
using wevi_proto::wire::VideoFrameCodec;
namespace srv = wevi_zivara::server;

// A picture of colours that RGB565 holds exactly (0, 8 and 255 per channel).
Bytes exact565_picture(std::uint32_t w, std::uint32_t h, std::uint32_t salt) {
  // Each level survives the trip through 5 or 6 bits: 8 is stored as 1 in red and blue or 2 in
  // green, and both expand to 8 again. A value such as 9 would come back as 8 and break the exact
  // comparisons.
  static constexpr std::uint8_t levels[] = {0, 8, 255};
  Bytes px(std::size_t{w} * h * 4);
  std::mt19937 rng(salt);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    const std::size_t pixel = i / 4;
    // Every third 16-pixel tile is flat within a row, the others have random red. The salt shifts
    // the tiles and seeds the noise, so pictures with successive salts differ and a delta between
    // them is not empty.
    const bool block = ((pixel % w) / 16 + (pixel / w) / 16 + salt) % 3 == 0;
    px[i] = levels[block ? 2 : rng() % 3];
    px[i + 1] = levels[(pixel / w) % 3];
    px[i + 2] = levels[block ? 0 : 1];
    px[i + 3] = 255;
  }
  return px;
}

// Gives each test its own client, and so an empty store and no delta reference. The tests count on
// acks() returning only what was queued since the last call, so an unread ack would be counted in
// the next check.
class InboundMediaTest : public testing::Test {
 protected:
  void ingest(const Bytes& packet) { cl::ingest_inbound_video_packet(*local_.client, packet); }
  std::optional<cl::DecodedZivaraFrame> latest() { return local_.client->frame_store->latest(); }
  LocalClient local_;
};

TEST_F(InboundMediaTest, StillPacketsOfTheHostEncoderDecodePixelExact) {
  const auto px = exact565_picture(320, 200, 1);
  auto packet = srv::encode_video_frame_packet(px, 320, 200, 41, 0x1234, 0);
  ASSERT_FALSE(packet.empty());
  ASSERT_EQ(packet[1], wevi_proto::wire::wire_byte(VideoFrameCodec::ZlibRgba));
  ingest(packet);
  auto f = latest();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f->rgba, px);
  EXPECT_EQ(f->seq, 41u);
  EXPECT_EQ(f->frame_extra, 0x1234);
  auto acks = local_.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].acked_seq, 41u);
  EXPECT_EQ(acks[0].flags, 0);
}

TEST_F(InboundMediaTest, WanStillsAndTheirDeltasDecodePixelExact) {
  // Empty at first, so the encoder has nothing to take a difference from and must send a whole
  // still.
  std::optional<srv::WanStillState> state;
  for (std::uint32_t seq = 1; seq <= 3; ++seq) {
    const auto px = exact565_picture(256, 144, seq);
    auto out = srv::encode_wan_rgb565_packet_quantized(px, 256, 144, seq, 0, 0, state);
    ASSERT_TRUE(out.packet.has_value());
    const auto codec = (*out.packet)[1];
    EXPECT_EQ(codec,
              wevi_proto::wire::wire_byte(seq == 1 ? VideoFrameCodec::ZlibRgb565 : VideoFrameCodec::ZlibRgb565Delta))
        << seq;
    // The encoder's state has to advance with each packet the client ingests. If either side
    // missed a step, the next delta would be applied to a different picture from the one it was
    // made against.
    state = out.state;
    ingest(*out.packet);
    auto f = latest();
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->seq, seq);
    EXPECT_EQ(*f->rgba, px) << "frame " << seq;
  }
  EXPECT_EQ(local_.acks().size(), 3u);
}

TEST_F(InboundMediaTest, ZlibStillMustInflateToExactlyItsSize) {
  constexpr std::uint32_t w = 1920, h = 1080;
  const std::size_t n = std::size_t{w} * h * 4;
  struct Case {
    std::size_t bytes;
    bool stored;
  };
  // One byte short, one byte over, far over, then exact. The good frame comes last, which also
  // shows that three refusals in a row don't stop the client from storing the next one.
  const Case cases[] = {{n - 1, false}, {n + 1, false}, {n + 4096, false}, {n, true}};
  std::uint32_t seq = 0;
  for (const auto& c : cases) {
    ++seq;
    Bytes plain(c.bytes, 0x5A);
    ingest(video_packet(VideoFrameCodec::ZlibRgba, w, h, seq, srv::compress_rgba_fast(plain)));
    auto f = latest();
    EXPECT_EQ(f.has_value() && f->seq == seq, c.stored) << c.bytes;
    auto acks = local_.acks();
    ASSERT_EQ(acks.size(), 1u) << c.bytes;
    EXPECT_EQ(acks[0].acked_seq, seq);
    EXPECT_EQ(acks[0].flags, c.stored ? 0 : wevi_proto::wire::kAckRequestKeyframe) << c.bytes;
  }
  // A damaged stream is refused the same way.
  auto z = srv::compress_rgba_fast(Bytes(16, 1));
  // The plain data was 16 bytes, just right for 2x2 RGBA, so the size rule has no reason to refuse
  // this packet and only the flipped byte can.
  z[z.size() / 2] ^= 0xFF;
  ingest(video_packet(VideoFrameCodec::ZlibRgba, 2, 2, 99, z));
  auto acks = local_.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].flags, wevi_proto::wire::kAckRequestKeyframe);
}

TEST_F(InboundMediaTest, StillFrameSizeRulesAndSilentRejections) {
  // Raw: extra bytes are cut off; too few bytes drop the frame without a word.
  Bytes raw(2 * 2 * 4 + 3, 9);
  // 2x2 RGBA needs 16 bytes and this payload has 19, so the last three must go.
  ingest(video_packet(VideoFrameCodec::RawRgba, 2, 2, 1, raw));
  ASSERT_TRUE(latest().has_value());
  EXPECT_EQ(latest()->rgba->size(), 16u);
  EXPECT_EQ(local_.acks().size(), 1u);
  ingest(video_packet(VideoFrameCodec::RawRgba, 2, 2, 2, Bytes(15, 9)));
  EXPECT_EQ(latest()->seq, 1u);
  EXPECT_TRUE(local_.acks().empty());

  struct Case {
    VideoFrameCodec codec;
    std::uint32_t w, h;
    bool keyframe_ack;
  };
  // All of these go out as sequence 7, so a store still at 1 proves that none was kept. The flag
  // tells whether the refusal is answered with an ack or passes in silence.
  const Case cases[] = {
      {VideoFrameCodec::ZlibRgba, 8193, 1, true},     {VideoFrameCodec::ZlibRgba, 4, 0, true},
      {VideoFrameCodec::RawRgba, 8193, 1, false},     {VideoFrameCodec::Png, 2, 2, false},
      {VideoFrameCodec::ZlibRgb565Delta, 2, 2, true},  // no reference yet
  };
  for (const auto& c : cases) {
    ingest(video_packet(c.codec, c.w, c.h, 7, srv::compress_rgba_fast(Bytes(64, 0))));
    EXPECT_EQ(latest()->seq, 1u);
    EXPECT_EQ(local_.acks().size(), c.keyframe_ack ? 1u : 0u) << c.w << "x" << c.h;
  }
  // A truncated header is dropped silently.
  auto cut = video_packet(VideoFrameCodec::RawRgba, 2, 2, 3, Bytes(16, 1));
  // Ten bytes end inside the 24-byte header, before any payload.
  cut.resize(10);
  ingest(cut);
  EXPECT_TRUE(local_.acks().empty());
}

TEST_F(InboundMediaTest, DeltaNeedsAReferenceOfTheSameSizeAndXorsIntoIt) {
  auto first = srv::encode_wan_rgb565_packet_quantized(exact565_picture(64, 32, 5), 64, 32, 1, 0, 0, std::nullopt);
  ingest(*first.packet);
  const auto before = *latest()->rgba;
  // The same delta twice restores the picture it started from.
  Bytes delta(64 * 32 * 2, 0);
  // Pixels are two bytes with the low one first, so this flips all of pixel 0's blue and the low
  // three bits of its green. Byte 100 is the low byte of pixel 50, where four blue bits flip.
  delta[0] = 0xFF;
  delta[100] = 0x0F;
  ingest(video_packet(VideoFrameCodec::ZlibRgb565Delta, 64, 32, 2, srv::compress_rgba_fast(delta)));
  EXPECT_NE(*latest()->rgba, before);
  // This works only if the reference moved on with the first delta. Applied to the original
  // reference, the same XOR would show the altered picture again.
  ingest(video_packet(VideoFrameCodec::ZlibRgb565Delta, 64, 32, 3, srv::compress_rgba_fast(delta)));
  EXPECT_EQ(*latest()->rgba, before);
  (void)local_.acks();
  // Another size: refused with a key-frame request.
  ingest(video_packet(VideoFrameCodec::ZlibRgb565Delta, 32, 64, 4, srv::compress_rgba_fast(delta)));
  // 32x64 has as many pixels as 64x32, so the delta inflates to a fitting 4,096 bytes. The refusal
  // has to come from comparing width and height, not the length.
  EXPECT_EQ(latest()->seq, 3u);
  auto acks = local_.acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].flags, 1);
}

TEST_F(InboundMediaTest, EncodedUnitsAreAckedForKeyFramesAndEvenSequencesUntilTheViewAcks) {
  const Bytes slice{0, 0, 0, 1, 0x41, 0x9A};
  const Bytes idr{0, 0, 0, 1, 0x65, 0x88};
  ingest(video_packet(VideoFrameCodec::H264AnnexB, 64, 48, 1, slice));
  ingest(video_packet(VideoFrameCodec::H264AnnexB, 64, 48, 2, slice));
  ingest(video_packet(VideoFrameCodec::H264AnnexB, 64, 48, 3, idr, true));
  std::vector<std::uint32_t> acked;
  for (const auto& a : local_.acks()) acked.push_back(a.acked_seq);
  // Sequence 1 is odd and no key frame, so it gets no ack; 2 is even; 3 is odd but a key frame.
  EXPECT_EQ(acked, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_TRUE(local_.client->frame_store->has_ready_h264_after(0));

  // From here the view is in charge of acks. Sequence 4 is even and would otherwise have been
  // acknowledged on arrival.
  local_.client->ui_acks->store(true);
  ingest(video_packet(VideoFrameCodec::H264AnnexB, 64, 48, 4, slice));
  EXPECT_TRUE(local_.acks().empty());
}

TEST_F(InboundMediaTest, JitterFollowsShortGapsAndDecaysOverPauses) {
  auto jitter = [&] { return local_.client->rx_arrival_stats.with([](auto& s) { return s.jitter_ms; }).value(); };
  // A Png packet is neither stored nor acknowledged, but its arrival is still timed, which is all
  // this test needs.
  const Bytes p = video_packet(VideoFrameCodec::Png, 1, 1, 1, {});
  ingest(p);
  for (auto gap : {16ms, 18ms}) {
    local_.clock.advance(gap);
    ingest(p);
  }
  // The first two gaps differ by 2 ms, and 0.15 * 2 = 0.3. The pause then adds no difference of
  // its own and only decays the figure: 0.85 * 0.3 = 0.255.
  EXPECT_NEAR(jitter(), 0.3, 1e-9);
  local_.clock.advance(200ms);
  ingest(p);
  EXPECT_NEAR(jitter(), 0.255, 1e-9);
  local_.clock.advance(16ms);
  ingest(p);
  EXPECT_NEAR(jitter(), 0.255, 1e-9) << "the gap before it passed 75 ms";
}

TEST_F(InboundMediaTest, ReceiveRateAndPendingFlagsReachTheNextAckOnce) {
  Bytes payload(5000, 0);
  // Ten arrivals span nine gaps, so the first packet only opens the window: 9 * 5,024 = 45,216
  // bytes in 0.45 s is 100,480 bytes a second.
  for (int k = 0; k < 10; ++k) {
    local_.clock.advance(50ms);
    ingest(video_packet(VideoFrameCodec::Png, 1, 1, 1, payload));
  }
  local_.client->pending_ack_flags.store(0x06);
  wevi_proto::wire::VideoFrameAck ack;
  ack.acked_seq = 5;
  auto e = cl::enrich_ack(*local_.client, ack);
  EXPECT_EQ(e.flags, 0x06);
  // 9 packets of 5,024 bytes within 0.45 s: about 100 kB/s.
  EXPECT_NEAR(e.rx_rate, 100, 2);
  // The first call took the pending flags, so a second ack must not repeat them.
  EXPECT_EQ(cl::enrich_ack(*local_.client, ack).flags, 0);
  // A jitter figure already in the ack marks it as filled in by the caller, so the measured rate
  // is not added either.
  ack.jitter_ms = 3;
  EXPECT_EQ(cl::enrich_ack(*local_.client, ack).rx_rate, 0) << "given figures stay";
}

TEST(Rgb565, ExpandsEachChannelAndChecksTheLength) {
  struct Case {
    std::uint16_t v;
    std::array<std::uint8_t, 4> rgba;
  };
  const Case cases[] = {{0xF800, {255, 0, 0, 255}},
                        {0x07E0, {0, 255, 0, 255}},
                        {0x0841, {8, 8, 8, 255}},
                        {0x001F, {0, 0, 255, 255}},
                        {0x0000, {0, 0, 0, 255}}};
  for (const auto& c : cases) {
    // Low byte first: 0x0841 goes in as 0x41, 0x08.
    const Bytes in{static_cast<std::uint8_t>(c.v), static_cast<std::uint8_t>(c.v >> 8)};
    auto out = wevi_zivara::client::rgb565_to_rgba(in, 4);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(Bytes(c.rgba.begin(), c.rgba.end()), *out) << std::hex << c.v;
  }
  // The second argument is the expected RGBA size. Four input bytes are two pixels, or 8 bytes of
  // RGBA, which doesn't match 4.
  EXPECT_FALSE(wevi_zivara::client::rgb565_to_rgba(Bytes(4, 0), 4).has_value());
}

// Builds a 16-byte header with the sequence at bytes 8 to 11 and the payload length at 14 and 15,
// both little-endian, then `len` filler bytes.
Bytes audio_packet(std::uint32_t seq, std::uint16_t len) {
  Bytes p(16 + len, 0xA0);
  p[0] = 0x13;
  for (int k = 0; k < 4; ++k) p[8 + k] = static_cast<std::uint8_t>(seq >> (8 * k));
  p[14] = static_cast<std::uint8_t>(len);
  p[15] = static_cast<std::uint8_t>(len >> 8);
  return p;
}

TEST(Audio, QueueKeeps18DropsRepeatsAndDrainsAcrossTheWrap) {
  LocalClient local;
  auto& c = *local.client;
  auto changes = c.audio_changes();
  for (std::uint32_t s = 1; s <= 19; ++s) cl::ingest_inbound_audio_packet(c, audio_packet(s, 4));
  const auto version = changes.borrow();
  cl::ingest_inbound_audio_packet(c, audio_packet(19, 4));
  EXPECT_EQ(changes.borrow(), version) << "a repeated seq wakes nobody";
  // Malformed packets are dropped.
  auto short_payload = audio_packet(50, 8);
  // The header promises 8 payload bytes, but only 4 are left after the 16 of the header.
  short_payload.resize(20);
  cl::ingest_inbound_audio_packet(c, short_payload);
  cl::ingest_inbound_audio_packet(c, Bytes(15, 0x13));
  auto [last, packets] = cl::drain_audio_packets(c, 0);
  ASSERT_EQ(packets.size(), 18u);
  // Byte 8 is the low byte of the sequence: with 19 packets sent and room for 18, number 1 was
  // pushed out.
  EXPECT_EQ((*packets.front())[8], 2) << "the oldest left";
  EXPECT_EQ(last, 19u);
  EXPECT_EQ(packets.front()->size(), 20u);

  // The sequence wraps between these two. Counted from 0xFFFFFFF0 they are 8 and 21 steps ahead,
  // while a plain greater-than would take 5 for an old packet and lose it.
  cl::ingest_inbound_audio_packet(c, audio_packet(0xFFFFFFF8, 0));
  cl::ingest_inbound_audio_packet(c, audio_packet(5, 0));
  auto [wrapped, after] = cl::drain_audio_packets(c, 0xFFFFFFF0);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(wrapped, 5u);
  EXPECT_TRUE(cl::drain_audio_packets(c, wrapped).second.empty());
}

}  // namespace
