// Frame socket sessions between a raw web-view stand-in and controller
// clients without transport: what the socket carries each way, pongs and
// closes, a peer that never reads, and the move to a replacement client.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include "frame_fixture.hpp"
#include "support/peers.hpp"
#include "zivara/client/inbound_media.hpp"
#include "zivara/client_media/local_client.hpp"
#include "zivara/frame_ws/session.hpp"

namespace {

using namespace wevi_test::frame_ws;
using wevi_test::wait_until;
using wevi_test::client_media::LocalClient;
namespace cl = wevi_zivara::client;
namespace wire = wevi_proto::wire;

std::uint32_t u32_at(const Bytes& p, std::size_t at) {
  return p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (std::uint32_t{p[at + 3]} << 24);
}

void store_still(cl::WrpZivaraClient& c, std::uint32_t seq, std::uint8_t fill = 7, std::uint32_t width = 4,
                 std::uint32_t height = 2) {
  c.frame_store->store(cl::DecodedZivaraFrame{std::make_shared<const Bytes>(std::size_t{width} * height * 4, fill),
                                              width, height, seq, 0});
}

// An Annex B access unit of about `size` bytes: SPS, PPS and IDR for a key
// frame, else one slice. The bodies count through 1..251 (never a zero, so
// never a start code): a byte lost or sent twice shows.
cl::EncodedH264Frame unit(std::uint32_t seq, bool key, std::size_t size) {
  Bytes b;
  auto nal = [&](std::uint8_t header, std::size_t n) {
    b.insert(b.end(), {0, 0, 0, 1, header});
    for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(1 + (seq + i) % 251));
  };
  if (key) {
    nal(0x67, 8);
    nal(0x68, 4);
  }
  nal(key ? 0x65 : 0x41, size);
  return cl::EncodedH264Frame{std::make_shared<const Bytes>(std::move(b)), 64, 32, seq, 0, key, false};
}

Bytes audio_packet(std::uint32_t seq) {
  Bytes p(16 + 4, 0);
  p[0] = 0x13;
  p[8] = static_cast<std::uint8_t>(seq);
  p[14] = 4;
  p[16] = static_cast<std::uint8_t>(seq);
  return p;
}

void subscribe(cl::WrpZivaraClient& c) {
  (void)c.stream_subscription.with(
      [](std::optional<cl::StreamSubscription>& s) { s = cl::StreamSubscription{"display-0", 30, {3}}; });
}

// Reads messages until one satisfies `want`; the others are kept.
std::optional<Bytes> message_where(RawClient& raw, const std::function<bool(const Bytes&)>& want,
                                   std::vector<Bytes>* others = nullptr) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    auto m = raw.read_message();
    if (!m) return std::nullopt;
    if (want(*m)) return m;
    if (others) others->push_back(*m);
  }
  return std::nullopt;
}
bool is_rect(const Bytes& m) { return m.size() >= 32 && m[0] == 'R' && m[1] == 'E' && m[2] == 'C' && m[3] == 'T'; }
bool is_still(const Bytes& m) { return m.size() == 12 + 4 * 2 * 4 && m[0] == 4; }
bool is_h264(const Bytes& m) { return m.size() >= 20 && m[0] == 'H' && m[1] == '2' && m[2] == '6' && m[3] == '4'; }

class FrameWsSession : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(server_.port, 0);
    server_.registry->insert("h1", a_.client);
  }
  // The runtime must not be torn down under running sessions: each ends
  // once its socket is gone (the raw clients close with the test body) and
  // drops its client references (the registry and the test keep two).
  void TearDown() override {
    EXPECT_TRUE(wait_until([&] { return a_.client.use_count() <= 2 && b_.client.use_count() <= 2; }));
  }
  std::unique_ptr<RawClient> open(int rcvbuf = 0) {
    auto raw = std::make_unique<RawClient>(server_.port, rcvbuf);
    EXPECT_TRUE(raw->open_session(server_.port, server_.tickets->issue("h1")));
    return raw;
  }

  LocalClient a_, b_;  // outlive the server's sessions
  FrameServer server_;
};

TEST_F(FrameWsSession, StillsCursorAndAudioReachTheWebView) {
  store_still(*a_.client, 5);
  auto raw = open();
  // The first pass writes the cursor state (shape 0, shown) and the still.
  std::vector<Bytes> others;
  auto still = message_where(*raw, is_still, &others);
  ASSERT_TRUE(still);
  EXPECT_EQ(u32_at(*still, 8), 5u);
  EXPECT_EQ(*still, a_.client->frame_store->encode_live_packet(0)) << "the store's packet, byte for byte";
  ASSERT_FALSE(others.empty());
  EXPECT_EQ(others.front(), (Bytes{0x08, 0, 1, 0, 0, 0, 0}));

  a_.client->route_inbound_packet(Bytes{0x08, 3, 1, 0x10, 0x00, 0x20, 0x01});
  auto cursor = message_where(*raw, [](const Bytes& m) { return m.size() == 7 && m[0] == 0x08; });
  ASSERT_TRUE(cursor);
  EXPECT_EQ(*cursor, (Bytes{0x08, 3, 1, 0x10, 0x00, 0x20, 0x01}));

  for (std::uint32_t s : {1u, 2u, 3u}) cl::ingest_inbound_audio_packet(*a_.client, audio_packet(s));
  for (std::uint32_t s : {1u, 2u, 3u}) {
    auto m = message_where(*raw, [](const Bytes& m) { return !m.empty() && m[0] == 0x13; });
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, audio_packet(s));
  }
  // The same still is not sent twice; a new one is (each pixel now another one colour: as the
  // box of that colour).
  store_still(*a_.client, 6, 9);
  auto rect = message_where(*raw, is_rect);
  ASSERT_TRUE(rect);
  EXPECT_EQ(u32_at(*rect, 12), 6u);
  EXPECT_EQ(Bytes(rect->begin() + 32, rect->end()), Bytes(4, 9));
}

// A still whose change is at most half the picture, or all one colour, goes as that part, laid
// over the still the web view has; a larger change, or one after a switch of client, goes whole.
TEST_F(FrameWsSession, ASmallChangeGoesAsTheBoxThatChanged) {
  auto picture = [](std::uint8_t fill) { return Bytes(std::size_t{8} * 4 * 4, fill); };
  auto put = [&](std::uint32_t seq, Bytes rgba) {
    a_.client->frame_store->store(cl::DecodedZivaraFrame{std::make_shared<const Bytes>(std::move(rgba)), 8, 4, seq, 0});
  };
  put(1, picture(7));
  auto raw = open();
  auto first = message_where(*raw, [](const Bytes& m) { return m.size() == 12 + 8 * 4 * 4; });
  ASSERT_TRUE(first);
  EXPECT_EQ(u32_at(*first, 8), 1u);

  // Pixels (2, 1) and (4, 2) change: the box from x 2 to 4, y 1 to 2.
  Bytes changed = picture(7);
  for (auto [x, y] : {std::pair{2, 1}, std::pair{4, 2}})
    for (int c = 0; c < 4; ++c) changed[(y * 8 + x) * 4 + c] = static_cast<std::uint8_t>(100 + c);
  put(2, changed);
  auto rect = message_where(*raw, is_rect);
  ASSERT_TRUE(rect);
  EXPECT_EQ((std::vector<std::uint32_t>{u32_at(*rect, 4), u32_at(*rect, 8), u32_at(*rect, 12), u32_at(*rect, 16),
                                        u32_at(*rect, 20), u32_at(*rect, 24), u32_at(*rect, 28)}),
            (std::vector<std::uint32_t>{8, 4, 2, 2, 1, 3, 2}));
  ASSERT_EQ(rect->size(), 32u + 3 * 2 * 4);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 3; ++x)
      for (std::uint32_t c = 0; c < 4; ++c)
        EXPECT_EQ((*rect)[32 + (y * 3 + x) * 4 + c], changed[((1 + y) * 8 + 2 + x) * 4 + c]) << x << "," << y;

  // The same pixels again: a box of no size carries the new number.
  put(3, changed);
  rect = message_where(*raw, is_rect);
  ASSERT_TRUE(rect);
  EXPECT_EQ(rect->size(), 32u);
  EXPECT_EQ(u32_at(*rect, 12), 3u);

  // Every pixel changes to one colour: the whole picture's box, as that colour alone.
  put(4, picture(50));
  rect = message_where(*raw, is_rect);
  ASSERT_TRUE(rect);
  EXPECT_EQ((std::vector<std::uint32_t>{u32_at(*rect, 12), u32_at(*rect, 16), u32_at(*rect, 20), u32_at(*rect, 24),
                                        u32_at(*rect, 28)}),
            (std::vector<std::uint32_t>{4, 0, 0, 8, 4}));
  EXPECT_EQ(Bytes(rect->begin() + 32, rect->end()), Bytes(4, 50));

  // Every pixel changes, to many colours: the whole still.
  Bytes mixed = picture(0);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = static_cast<std::uint8_t>(i % 251);
  put(5, mixed);
  auto whole = message_where(*raw, [](const Bytes& m) { return m.size() == 12 + 8 * 4 * 4; });
  ASSERT_TRUE(whole);
  EXPECT_EQ(u32_at(*whole, 8), 5u);
}

// A change whose box is over half the picture while few of its pixels differ (two corners) goes
// as the tiles that differ, in one message.
TEST_F(FrameWsSession, ALargeSparseChangeGoesAsTheTilesThatDiffer) {
  constexpr std::uint32_t W = 64, H = 32;
  auto put = [&](std::uint32_t seq, Bytes rgba) {
    a_.client->frame_store->store(cl::DecodedZivaraFrame{std::make_shared<const Bytes>(std::move(rgba)), W, H, seq, 0});
  };
  Bytes picture(std::size_t{W} * H * 4);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i % 253);
  put(1, picture);
  auto raw = open();
  ASSERT_TRUE(message_where(*raw, [](const Bytes& m) { return m.size() == 12 + W * H * 4; }));
  Bytes changed = picture;
  for (auto [x, y] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {W - 1, H - 1}})
    for (int c = 0; c < 3; ++c) changed[(y * W + x) * 4 + c] ^= 0xFF;
  put(2, changed);
  auto m = message_where(
      *raw, [](const Bytes& b) { return b.size() >= 20 && std::string(b.begin(), b.begin() + 4) == "RECS"; });
  ASSERT_TRUE(m);
  EXPECT_EQ((std::vector<std::uint32_t>{u32_at(*m, 4), u32_at(*m, 8), u32_at(*m, 12), u32_at(*m, 16)}),
            (std::vector<std::uint32_t>{W, H, 2, 2}));
  ASSERT_EQ(m->size(), 20u + 2 * (20 + 4));
  EXPECT_EQ(
      (std::vector<std::uint32_t>{u32_at(*m, 20), u32_at(*m, 24), u32_at(*m, 28), u32_at(*m, 32), u32_at(*m, 36)}),
      (std::vector<std::uint32_t>{0, 0, 1, 1, 4}));
  EXPECT_EQ(Bytes(m->begin() + 40, m->begin() + 44), Bytes(changed.begin(), changed.begin() + 4));
  EXPECT_EQ(
      (std::vector<std::uint32_t>{u32_at(*m, 44), u32_at(*m, 48), u32_at(*m, 52), u32_at(*m, 56), u32_at(*m, 60)}),
      (std::vector<std::uint32_t>{W - 1, H - 1, 1, 1, 4}));
  EXPECT_EQ(Bytes(m->begin() + 64, m->end()), Bytes(changed.end() - 4, changed.end()));
}

// Each unit arrives as the store's packet, byte for byte; one larger than
// both socket buffers, read through a small receive buffer, goes out in
// many partial writes.
TEST_F(FrameWsSession, H264UnitsArriveWholeAndInOrder) {
  struct Case {
    std::size_t units, size;
    int rcvbuf;  // 0: the system's
  };
  for (const auto& c : {Case{20, 10 * 1024, 0}, Case{6, 600 * 1024, 0}, Case{2, 9 << 20, 64 * 1024}}) {
    std::vector<cl::EncodedH264Frame> stored;
    for (std::uint32_t s = 1; s <= c.units; ++s) {
      stored.push_back(unit(s, s == 1, c.size));
      a_.client->frame_store->store_h264(stored.back());
    }
    auto raw = open(c.rcvbuf);
    for (std::uint32_t s = 1; s <= c.units; ++s) {
      auto m = message_where(*raw, is_h264);
      ASSERT_TRUE(m) << s;
      EXPECT_EQ(u32_at(*m, 12), s);
      EXPECT_TRUE(*m == cl::LatestZivaraFrameStore::encode_magic_h264_packet(stored[s - 1]))
          << c.size << " bytes, unit " << s;
    }
    a_.client->frame_store->prepare_for_resubscribe(true);
  }
}

// The writer's passes over a stored run of units: 8 units a pass, fewer
// once a pass reaches 1 MiB (the unit that crosses it is the last).
TEST(FrameWsBurst, PassesEndAfterEightUnitsOrOneMebibyte) {
  using End = fws::H264Burst::End;
  struct Case {
    std::size_t units, size;
    std::vector<std::size_t> passes;
  };
  const Case cases[] = {
      {20, 10 * 1024, {8, 8, 4}},
      {4, 600 * 1024, {2, 2}},
      {7, 200 * 1024, {6, 1}},  // five units stay below 1 MiB, the sixth crosses it
      {8, 1024, {8}},
  };
  for (const auto& c : cases) {
    cl::LatestZivaraFrameStore store;
    for (std::uint32_t s = 1; s <= c.units; ++s) store.store_h264(unit(s, s == 1, c.size));
    std::vector<std::size_t> passes;
    std::vector<End> ends;
    std::uint32_t last = 0;
    for (;;) {
      fws::H264Burst burst(store, last);
      std::size_t n = 0;
      while (auto next = burst.next()) {
        EXPECT_EQ(next->seq, last + 1);
        last = next->seq;
        ++n;
      }
      ends.push_back(burst.end());
      if (n == 0) break;
      passes.push_back(n);
    }
    // Every pass but the last non-empty one stops at its budget; the store
    // is empty then.
    for (std::size_t i = 0; i + 2 < ends.size(); ++i) EXPECT_EQ(ends[i], End::full) << c.size << " pass " << i;
    EXPECT_EQ(ends.back(), End::drained);
    EXPECT_EQ(passes, c.passes) << c.units << " units of " << c.size;
    EXPECT_EQ(store.delivered_seq(), c.units) << "a full pass asks the store for nothing more";
  }
}

TEST_F(FrameWsSession, InputAndAcknowledgementsReachTheClient) {
  auto raw = open();
  const wire::WrpInputPacket pointer = wire::WrpInputPacket::Pointer{true, 1, 300, 400};
  ASSERT_TRUE(raw->send(client_frame(2, pointer.encode())));
  ASSERT_TRUE(raw->send(client_frame(2, Bytes{0x11, 9, 0, 0, 0, 0, 1, 0})));
  ASSERT_TRUE(raw->send(client_frame(2, Bytes{0x11, 9, 0, 0})));  // too short: dropped
  std::vector<Bytes> sent;
  ASSERT_TRUE(wait_until([&] {
    for (auto& p : a_.sent()) sent.push_back(p);
    return sent.size() >= 2;
  }));
  EXPECT_EQ(sent[0], pointer.encode());
  auto ack = wire::VideoFrameAck::decode(sent[1]);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->acked_seq, 9u);
  EXPECT_EQ(ack->render_delay_ms, 1u);
}

TEST_F(FrameWsSession, PingIsAnsweredAndCloseIsRepliedTo) {
  auto raw = open();
  ASSERT_TRUE(raw->send(client_frame(9, std::string(200, 'p'))));
  auto pong = message_where(*raw, [&](const Bytes&) { return raw->last_first_byte() == 0x8A; });
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, Bytes(125, 'p'));
  ASSERT_TRUE(raw->send(client_frame(8, std::string("\x03\xe8", 2))));
  auto close = message_where(*raw, [&](const Bytes&) { return raw->last_first_byte() == 0x88; });
  ASSERT_TRUE(close);
  EXPECT_TRUE(close->empty());
  EXPECT_EQ(raw->read_to_end(), "");
  EXPECT_TRUE(raw->eof());
}

TEST_F(FrameWsSession, PeerThatPingsAndNeverReadsEndsOnlyItsOwnSession) {
  auto reader = open();
  store_still(*a_.client, 1);
  ASSERT_TRUE(message_where(*reader, is_still));
  auto pinger = open(4096);
  // A large still closes the pinger's small receive window first, in a few
  // large segments. Let pongs do it instead, and their many small segments
  // overrun the buffer's memory: on a loaded machine loopback TCP can then
  // stall in retransmission back-off for minutes, the pings barely flowing.
  store_still(*a_.client, 2, 7, 256, 256);
  int queued = 0;
  ASSERT_TRUE(wait_until([&] { return ::ioctl(pinger->fd(), FIONREAD, &queued) == 0 && queued >= 2048; }))
      << "the still did not reach the pinger";
  const auto ping = client_frame(9, std::string(125, 'x'));
  // Pongs fill the host's send buffer behind the still; the writer's 4 s
  // bound then ends the session and its socket goes with unread data: our
  // sends fail.
  bool failed = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!failed && std::chrono::steady_clock::now() < until) {
    pollfd p{pinger->fd(), POLLOUT, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    failed = ::send(pinger->fd(), ping.data(), ping.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN;
  }
  EXPECT_TRUE(failed) << "the pinger's session did not end";
  store_still(*a_.client, 3);
  auto still = message_where(*reader, is_still);
  ASSERT_TRUE(still) << "the other session goes on";
  EXPECT_EQ(u32_at(*still, 8), 3u);
}

TEST_F(FrameWsSession, At64SessionsTheNextTicketGetsTheCloseFrame) {
  // Each session's first pass writes the cursor state: it is streaming.
  std::vector<std::unique_ptr<RawClient>> sessions;
  for (int i = 0; i < 64; ++i) {
    sessions.push_back(open());
    ASSERT_TRUE(sessions.back()->read_message()) << i;
    ASSERT_EQ(sessions.back()->last_first_byte(), 0x82) << i;
  }
  {
    RawClient extra(server_.port);
    ASSERT_TRUE(extra.open_session(server_.port, server_.tickets->issue("h1")));
    EXPECT_EQ(extra.read_to_end(), std::string("\x88\x00", 2));
    EXPECT_TRUE(extra.eof());
  }
  // A session that ends frees its slot; the others go on.
  sessions.front()->close();
  EXPECT_TRUE(wait_until([&] {
    RawClient next(server_.port);
    if (!next.open_session(server_.port, server_.tickets->issue("h1"))) return false;
    auto m = next.read_message(5s);
    return m && next.last_first_byte() == 0x82;
  }));
  store_still(*a_.client, 9);
  for (std::size_t i = 1; i < sessions.size(); ++i) {
    auto still = message_where(*sessions[i], is_still);
    ASSERT_TRUE(still) << i;
    EXPECT_EQ(u32_at(*still, 8), 9u);
  }
}

TEST_F(FrameWsSession, MovesToTheReplacementClientOfTheSameHost) {
  for (std::uint32_t s = 1; s <= 3; ++s) a_.client->frame_store->store_h264(unit(s, s == 1, 1000));
  auto raw = open();
  for (std::uint32_t s = 1; s <= 3; ++s) ASSERT_TRUE(message_where(*raw, is_h264));
  // The controller reconnects: the old client ends, a new one for the same
  // host id is registered, subscribed and without a key frame yet.
  a_.client->disconnect();
  subscribe(*b_.client);
  server_.registry->insert("h1", b_.client);
  ASSERT_TRUE(wait_until([&] {
    for (const auto& p : b_.sent()) {
      auto ack = wire::VideoFrameAck::decode(p);
      if (ack && (ack->flags & wire::kAckRequestKeyframe) && (ack->flags & 2) == 0) return true;
    }
    return false;
  })) << "the bootstrap key-frame request goes to the new client";
  // Its sequences start again: unit 1 of the new client is sent.
  b_.client->frame_store->store_h264(unit(1, true, 1000));
  auto m = message_where(*raw, is_h264);
  ASSERT_TRUE(m);
  EXPECT_EQ(u32_at(*m, 12), 1u);
  EXPECT_FALSE(raw->eof());
}

}  // namespace
