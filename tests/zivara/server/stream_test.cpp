// The picture and input paths of a real host session on 127.0.0.1: stream
// subscription and the video pump (raw stills, H.264 keyframe rule, cursor,
// statistics), input acknowledgements and the automatic clipboard watch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "proto/wire/input_packet.hpp"
#include "proto/wire/rect_update.hpp"
#include "proto/wire/video_packet.hpp"
#include "server_fixture.hpp"
#include "zivara/server/packet_router.hpp"

namespace {

using namespace wevi_test::host;
namespace ev = wevi_proto::event;
namespace rq = wevi_proto::request;
namespace wire = wevi_proto::wire;

std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h, std::uint8_t salt = 0) {
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(i * 7 + salt);
  return px;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& p, std::size_t at) {
  return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (std::uint32_t{p[at + 3]} << 24);
}

wevi_proto::ZivaraTargetSummary display0() {
  wevi_proto::ZivaraTargetSummary t;
  t.id = "display-0";
  return t;
}

class StreamTest : public ServerFixture {
 protected:
  void SetUp() override { start(); }
  // Sends `r` and returns its reply.
  Received call(TestController& c, wevi_proto::WrpRpcRequest r) {
    c.send_request(r, ++req_);
    for (;;) {
      auto got = c.receive();
      if (got.closed || got.req_id == req_) return got;
    }
  }
  void subscribe(TestController& c, std::vector<wire::VideoFrameCodec> codecs = {},
                 std::optional<bool> changed_rects = {}) {
    auto r = call(c, rq::SubscribeStream{"display-0", 30, std::move(codecs), changed_rects});
    ASSERT_TRUE(r.message && r.message->get<ev::ActionOk>()) << r.text;
    EXPECT_EQ(r.message->get<ev::ActionOk>()->detail, "streaming display-0 at up to 30 fps");
  }
  std::uint64_t req_ = 1;
};

TEST_F(StreamTest, LoopbackPeerGetsRawRgbaStills) {
  const auto px = gradient(8, 4);
  backend_->set_frame(8, 4, px, 5, 0x0102);
  auto c = admitted();
  subscribe(*c);
  auto p = c->packet_of(0x10);
  ASSERT_TRUE(p);
  auto f = wire::VideoFrameHeader::decode_packet(*p);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.codec, wire::VideoFrameCodec::RawRgba);
  EXPECT_TRUE(f->header.keyframe);
  EXPECT_EQ(f->header.seq, 5u);
  EXPECT_EQ(f->header.frame_meta, 0x0102);
  EXPECT_EQ(std::vector<std::uint8_t>(f->payload.begin(), f->payload.end()), px);
  // A new picture is sent too.
  backend_->set_frame(8, 4, gradient(8, 4, 1), 6);
  p = c->packet_of(0x10);
  ASSERT_TRUE(p);
  EXPECT_EQ(wire::VideoFrameHeader::decode_packet(*p)->header.seq, 6u);
  // Pictures larger than a write batch, one after another, arrive whole and in order.
  for (std::uint8_t salt = 2; salt < 5; ++salt) {
    const auto big = gradient(640, 360, salt);
    backend_->set_frame(640, 360, big, 5 + salt);
    p = c->packet_of(0x10);
    ASSERT_TRUE(p);
    f = wire::VideoFrameHeader::decode_packet(*p);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.seq, 5u + salt);
    EXPECT_EQ(std::vector<std::uint8_t>(f->payload.begin(), f->payload.end()), big);
  }
}

// A small change goes to a controller that reads changed rectangles as those rectangles over
// the picture it was last sent; anything else, and every change to one that does not, whole.
TEST_F(StreamTest, ASmallChangeGoesAsItsRectanglesOnlyToAControllerThatReadsThem) {
  constexpr std::uint32_t W = 64, H = 40;
  using Rects = std::vector<wire::PixelRect>;
  const struct {
    const char* name;
    std::optional<Rects> changed;  // as the backend tells it
    bool as_rects;                 // to a controller that reads them
  } steps[] = {
      {"one rectangle", Rects{{2, 1, 3, 2}}, true},
      {"many, at the edges", Rects{{0, 0, 1, 1}, {W - 4, 0, 4, 3}, {0, H - 1, W, 1}}, true},
      {"not known", std::nullopt, false},
      {"over a quarter of the frame", Rects{{0, 0, W, H / 2}}, false},
      {"the same pixels, then a change", Rects{}, true},
  };
  for (const bool reads_rects : {true, false}) {
    SCOPED_TRACE(reads_rects ? "a controller that reads rectangles" : "an older controller");
    std::uint32_t seq = reads_rects ? 10 : 100;
    auto picture = gradient(W, H, 0);
    backend_->set_frame(W, H, picture, seq);
    auto c = admitted();
    subscribe(*c, {}, reads_rects ? std::optional(true) : std::nullopt);
    auto p = c->packet_of(0x10);
    ASSERT_TRUE(p);
    EXPECT_EQ(wire::VideoFrameHeader::decode_packet(*p)->header.codec, wire::VideoFrameCodec::RawRgba);
    std::uint32_t held_seq = seq;
    auto held = picture;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      std::optional<Rects> changed = step.changed;
      if (changed && changed->empty()) {
        // No packet for the same pixels: the next change counts from the picture held.
        backend_->set_frame(W, H, picture, ++seq, 0, Rects{});
        changed = Rects{{5, 5, 2, 2}};
      }
      const auto area = changed.value_or(Rects{{0, 0, W, H}});
      for (const auto& r : area)
        for (std::uint32_t y = r.y; y < r.y + r.height; ++y)
          for (std::uint32_t x = r.x; x < r.x + r.width; ++x) picture[(y * W + x) * 4] ^= 0x5A;
      backend_->set_frame(W, H, picture, ++seq, 0, changed);
      p = c->packet_of(0x10);
      ASSERT_TRUE(p);
      auto f = wire::VideoFrameHeader::decode_packet(*p);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->header.seq, seq);
      if (reads_rects && step.as_rects) {
        EXPECT_EQ(f->header.codec, wire::VideoFrameCodec::RgbaRects);
        EXPECT_FALSE(f->header.keyframe);
        auto u = wire::decode_rect_update(f->payload, W, H);
        ASSERT_TRUE(u) << u.error().message;
        EXPECT_EQ(u->base_seq, held_seq);
        ASSERT_EQ(u->pieces.size(), changed->size());
        for (std::size_t i = 0; i < changed->size(); ++i) EXPECT_EQ(u->pieces[i].rect, (*changed)[i]);
        wire::apply_rect_update(*u, held, W);
        EXPECT_EQ(held, picture);
      } else {
        EXPECT_EQ(f->header.codec, wire::VideoFrameCodec::RawRgba);
        EXPECT_TRUE(f->header.keyframe);
        held.assign(f->payload.begin(), f->payload.end());
        EXPECT_EQ(held, picture);
      }
      held_seq = seq;
    }
    c.reset();
  }
}

// A picture damaged whole (a window that repaints all of itself, a video) goes as the places
// where its pixels differ from the picture the controller holds, found tile by tile; the same
// pixels repainted send nothing.
TEST_F(StreamTest, AWholeDamagedPictureGoesAsTheTilesThatDiffer) {
  constexpr std::uint32_t W = 256, H = 128;  // 16 x 8 tiles of 16
  using Rects = std::vector<wire::PixelRect>;
  const Rects whole{{0, 0, W, H}};
  std::uint32_t seq = 20;
  auto picture = gradient(W, H, 3);
  backend_->set_frame(W, H, picture, seq);
  auto c = admitted();
  subscribe(*c, {}, true);
  auto p = c->packet_of(0x10);
  ASSERT_TRUE(p);
  auto held = picture;
  std::uint32_t held_seq = seq;
  const struct {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pixels;  // (x, y) that change
    Rects want;
  } steps[] = {
      {"three places apart", {{70, 3}, {100, 5}, {200, 100}}, {{70, 3, 1, 1}, {100, 5, 1, 1}, {200, 100, 1, 1}}},
      {"the same pixels repainted, then one pixel", {{0, 127}}, {{0, 127, 1, 1}}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.want.size() == 1) backend_->set_frame(W, H, picture, ++seq, 0, whole);  // no packet for this
    for (auto [x, y] : step.pixels) picture[(std::size_t{y} * W + x) * 4 + 2] ^= 0x33;
    backend_->set_frame(W, H, picture, ++seq, 0, whole);
    p = c->packet_of(0x10);
    ASSERT_TRUE(p);
    auto f = wire::VideoFrameHeader::decode_packet(*p);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->header.seq, seq);
    ASSERT_EQ(f->header.codec, wire::VideoFrameCodec::RgbaRects);
    auto u = wire::decode_rect_update(f->payload, W, H);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->base_seq, held_seq);
    Rects got;
    for (const auto& piece : u->pieces) got.push_back(piece.rect);
    EXPECT_EQ(got, step.want);
    wire::apply_rect_update(*u, held, W);
    EXPECT_EQ(held, picture);
    held_seq = seq;
  }
}

// A screen filled with one colour goes as one rectangle of that colour, however large; a change
// over a quarter of the screen in many colours goes whole.
TEST_F(StreamTest, AScreenFilledWithOneColourGoesAsOneRectangleOfThatColour) {
  constexpr std::uint32_t W = 96, H = 64;
  const std::vector<wire::PixelRect> whole{{0, 0, W, H}};
  backend_->set_frame(W, H, gradient(W, H, 1), 30);
  auto c = admitted();
  subscribe(*c, {}, true);
  ASSERT_TRUE(c->packet_of(0x10));
  std::vector<std::uint8_t> filled(std::size_t{W} * H * 4);
  for (std::size_t i = 0; i < filled.size(); i += 4) {
    filled[i] = 0x20;
    filled[i + 1] = 0xC0;
    filled[i + 2] = 0x40;
    filled[i + 3] = 0xFF;
  }
  backend_->set_frame(W, H, filled, 31, 0, whole);
  auto p = c->packet_of(0x10);
  ASSERT_TRUE(p);
  auto f = wire::VideoFrameHeader::decode_packet(*p);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->header.codec, wire::VideoFrameCodec::RgbaRects);
  auto u = wire::decode_rect_update(f->payload, W, H);
  ASSERT_TRUE(u) << u.error().message;
  ASSERT_EQ(u->pieces.size(), 1u);
  EXPECT_EQ(u->pieces[0].rect, whole[0]);
  EXPECT_TRUE(u->pieces[0].one_colour);
  EXPECT_LT(p->size(), 100u);
  backend_->set_frame(W, H, gradient(W, H, 2), 32, 0, whole);
  p = c->packet_of(0x10);
  ASSERT_TRUE(p);
  f = wire::VideoFrameHeader::decode_packet(*p);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.codec, wire::VideoFrameCodec::RawRgba);
  EXPECT_EQ(f->header.seq, 32u);
}

TEST_F(StreamTest, StillPictureIsNotPolledForInALoop) {
  // Over 800 ms of a still picture: with the backend's frame signal the session looks on its
  // own tick only; without it, every few milliseconds (never one pass after another).
  const struct {
    bool signals;
    std::uint64_t most_polls;
  } cases[] = {{true, 60}, {false, 600}};
  std::uint32_t seq = 5;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.signals ? "signalled" : "polled");
    backend_->signals_frames = k.signals;
    backend_->set_frame(8, 4, gradient(8, 4), ++seq);
    auto c = admitted();
    subscribe(*c);
    auto p = c->packet_of(0x10);
    ASSERT_TRUE(p);
    EXPECT_EQ(wire::VideoFrameHeader::decode_packet(*p)->header.seq, seq);
    const auto polls = backend_->frame_seq_polls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_LT(backend_->frame_seq_polls.load() - polls, k.most_polls);
    // A new frame is sent.
    backend_->set_frame(8, 4, gradient(8, 4, 1), ++seq);
    p = c->packet_of(0x10);
    ASSERT_TRUE(p);
    EXPECT_EQ(wire::VideoFrameHeader::decode_packet(*p)->header.seq, seq);
  }
}

TEST_F(StreamTest, ShortFramebufferIsNoFrame) {
  backend_->set_frame(8, 4, std::vector<std::uint8_t>(8 * 4 * 4 - 1), 5);
  auto c = admitted();
  subscribe(*c);
  backend_->set_frame(2, 2, gradient(2, 2), 6);
  auto p = c->packet_of(0x10);
  ASSERT_TRUE(p);
  EXPECT_EQ(wire::VideoFrameHeader::decode_packet(*p)->header.seq, 6u);
}

TEST_F(StreamTest, DeltaUnitBeforeTheFirstKeyframeIsWithheld) {
  auto unit = [](std::uint32_t seq, bool key) {
    return wevi_zivara::server::HostVideoFrame{
        64,
        32,
        seq,
        0,
        key,
        wire::wire_byte(wire::VideoFrameCodec::H264AnnexB),
        std::make_shared<const std::vector<std::uint8_t>>(
            std::vector<std::uint8_t>{0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)})};
  };
  backend_->push_video_unit(unit(1, false));
  auto c = admitted();
  subscribe(*c, {wire::VideoFrameCodec::H264AnnexB});
  const int after_subscribe = backend_->keyframe_requests.load();
  // The pump asks for a keyframe again instead of sending the delta unit.
  EXPECT_TRUE(eventually([&] { return backend_->keyframe_requests.load() > after_subscribe + 1; }));
  backend_->push_video_unit(unit(2, true));
  auto p = c->packet_of(0x10);
  ASSERT_TRUE(p);
  auto f = wire::VideoFrameHeader::decode_packet(*p);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header.seq, 2u);  // the delta unit 1 never came
  EXPECT_EQ(f->header.codec, wire::VideoFrameCodec::H264AnnexB);
  EXPECT_TRUE(f->header.keyframe);
}

// The picture never changes after the first frame, which is sent after the
// subscription's answer: a packet with the idle bit cannot come sooner than
// 900 ms after that answer.
TEST_F(StreamTest, StatisticsComeAbout800msApartAndShowIdle) {
  backend_->set_frame(4, 4, gradient(4, 4), 1);
  auto c = admitted();
  subscribe(*c);
  const auto subscribed = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::time_point> at;
  bool idle_seen = false;
  while (at.size() < 4 || !idle_seen) {
    auto p = c->packet_of(0x12);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 12u);
    at.push_back(std::chrono::steady_clock::now());
    const bool idle = (*p)[1] & 4;
    if (idle) {
      EXPECT_GE(at.back() - subscribed, std::chrono::milliseconds(900));
    }
    idle_seen = idle_seen || idle;
    ASSERT_LT(at.size(), 40u) << "no idle bit";
  }
  for (std::size_t i = 1; i < at.size(); ++i) {
    EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(700));
    // The ticker's own slack; a busy machine delays a packet, not its period.
    EXPECT_LE(at[i] - at[i - 1], std::chrono::milliseconds(1600));
  }
}

TEST_F(StreamTest, CursorChangeSendsItsPacket) {
  auto c = admitted();
  subscribe(*c);
  backend_->set_cursor({3, 4, 2, true});
  auto p = c->packet_of(0x08);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<std::uint8_t>{0x08, 2, 1, 3, 0, 4, 0}));
}

TEST_F(StreamTest, InputIsAcknowledgedWithItsStatus) {
  backend_->set_targets({display0()});
  auto c = admitted();
  const auto move = wire::WrpInputPacket(wire::WrpInputPacket::Pointer{}).encode();
  struct Case {
    std::optional<std::string> error;
    std::uint8_t status;
  };
  std::uint32_t seq = 0;
  for (const auto& k : {Case{std::nullopt, 1}, Case{"Input PAUSED by the host user", 2}, Case{"injection failed", 3}}) {
    backend_->set_input_error(k.error);
    ASSERT_TRUE(c->send_packet(move));
    auto p = c->packet_of(0x09);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->size(), 8u);
    EXPECT_EQ(u32_at(*p, 1), ++seq);
    EXPECT_EQ((*p)[5], k.status) << k.error.value_or("");
    if (k.status != 1) {
      EXPECT_EQ((*p)[6] | ((*p)[7] << 8), 0);
    }
  }
  EXPECT_EQ(backend_->inputs().size(), 3u);
  // A packet that does not decode gets no answer; the next input gets the next number.
  ASSERT_TRUE(c->send_packet(std::vector<std::uint8_t>{0x10, 1, 2}));
  backend_->set_input_error(std::nullopt);
  ASSERT_TRUE(c->send_packet(move));
  auto p = c->packet_of(0x09);
  ASSERT_TRUE(p);
  EXPECT_EQ(u32_at(*p, 1), seq + 1);
}

TEST_F(StreamTest, InputBeforeAuthenticationGetsNoAnswer) {
  backend_->set_targets({display0()});
  auto c = connected();
  const auto move = wire::WrpInputPacket(wire::WrpInputPacket::Pointer{}).encode();
  ASSERT_TRUE(c->send_packet(move));
  c->send_request(wevi_proto::WrpRpcRequest(c->hello(*backend_->pin)), 1);
  auto r = c->receive();
  ASSERT_TRUE(r.message && r.message->get<ev::Welcome>()) << r.text;
  ASSERT_TRUE(c->send_packet(move));
  auto p = c->packet_of(0x09);
  ASSERT_TRUE(p);
  EXPECT_EQ(u32_at(*p, 1), 1u);
  EXPECT_EQ(backend_->inputs().size(), 1u);
}

TEST(InputAck, SequenceWrapsToOne) {
  namespace srv = wevi_zivara::server;
  EXPECT_EQ(srv::next_input_ack_seq(0), 1u);
  EXPECT_EQ(srv::next_input_ack_seq(41), 42u);
  EXPECT_EQ(srv::next_input_ack_seq(0xFFFFFFFEu), 0xFFFFFFFFu);
  EXPECT_EQ(srv::next_input_ack_seq(0xFFFFFFFFu), 1u);
  EXPECT_EQ(srv::input_ack_packet(0x01020304, 2, 0xABCD), (std::vector<std::uint8_t>{0x09, 4, 3, 2, 1, 2, 0xCD, 0xAB}));
}

TEST_F(StreamTest, AutoClipboardPushesEachChangedTextOnce) {
  backend_->set_clipboard_text("already there");
  auto c = admitted();
  subscribe(*c);
  auto r = call(*c, rq::SetAutoClipboard{true});
  ASSERT_TRUE(r.message && r.message->get<ev::ActionOk>()) << r.text;
  EXPECT_EQ(r.message->get<ev::ActionOk>()->detail, "enabled");
  // The text the controller set itself is never pushed back.
  r = call(*c, rq::SetClipboard{"display-0", "from the controller"});
  ASSERT_TRUE(r.message && r.message->get<ev::ActionOk>()) << r.text;
  const std::string big(262'144, 'x'), too_big(262'145, 'y');
  std::vector<std::string> pushed;
  auto next_push = [&]() -> std::string {
    for (;;) {
      auto e = c->receive();
      if (e.closed) return "<closed>";
      if (auto* d = e.message ? e.message->get<ev::ClipboardData>() : nullptr) {
        EXPECT_FALSE(e.req_id);
        return d->text;
      }
    }
  };
  for (const auto& text : {std::string("first"), big, too_big, std::string("last")}) {
    backend_->set_clipboard_text(text);
    if (text == too_big) {
      // Wait for a poll to see it before moving on.
      const int reads = backend_->clipboard_reads.load();
      ASSERT_TRUE(eventually([&] { return backend_->clipboard_reads.load() > reads; }));
      continue;
    }
    pushed.push_back(next_push());
  }
  EXPECT_EQ(pushed, (std::vector<std::string>{"first", big, "last"}));
}

}  // namespace
