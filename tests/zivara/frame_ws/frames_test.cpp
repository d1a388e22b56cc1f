// The frame socket's client frames: decoding (masked and not, the three
// length forms, the 256 KiB limit), the header of our binary messages, and
// the dispatch of the web view's messages.
#include <gtest/gtest.h>

#include "zivara/frame_ws/frames.hpp"

namespace {

using namespace wevi_zivara::frame_ws;
namespace wire = wevi_proto::wire;

// A client frame: `opcode` with FIN, masked with `key` when given.
Bytes frame(std::uint8_t opcode, const Bytes& payload, std::optional<std::array<std::uint8_t, 4>> key = {},
            int length_form = 0) {
  Bytes out{static_cast<std::uint8_t>(0x80 | opcode)};
  const std::uint8_t mask = key ? 0x80 : 0;
  const std::size_t n = payload.size();
  // Form 0 picks the shortest header that fits; 7 and 16 force theirs, and other values such as 64
  // reach the last branch. A forced 7 suits payloads up to 125 only, since 126 and 127 in this
  // byte announce a longer length field.
  if ((length_form == 0 && n <= 125) || length_form == 7) {
    out.push_back(static_cast<std::uint8_t>(mask | n));
  } else if ((length_form == 0 && n <= 0xFFFF) || length_form == 16) {
    // The length is big-endian: 300 is 0x012C and goes out as 01 2C. A forced 16 would drop the
    // high bits of anything above 65535.
    out.insert(out.end(), {static_cast<std::uint8_t>(mask | 126), static_cast<std::uint8_t>(n >> 8),
                           static_cast<std::uint8_t>(n)});
  } else {
    out.push_back(static_cast<std::uint8_t>(mask | 127));
    // Widened to 64 bits first, because the shift starts at 56 and would be undefined on a 32-bit
    // size_t.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> (8 * i)));
  }
  if (key) out.insert(out.end(), key->begin(), key->end());
  // Masking is an XOR with the key repeated every four bytes, so the decoder undoes it with the
  // same operation.
  for (std::size_t i = 0; i < n; ++i) out.push_back(key ? payload[i] ^ (*key)[i % 4] : payload[i]);
  return out;
}

// 31 is odd, so the values (7, 38, 69, ...) repeat only after 256 bytes. A payload that is
// shifted, cut or unmasked with the wrong key byte then shows up in a comparison.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return b;
}

TEST(ClientFrames, DecodeTable) {
  const std::array<std::uint8_t, 4> key{0x12, 0x34, 0x56, 0x78};
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint8_t opcode;
    Bytes payload;
  };
  // The rows cover each length form, including a 64-bit length where a shorter one would do.
  // 262144 is exactly the 256 KiB limit and must still decode.
  const Case cases[] = {
      {"empty unmasked binary", frame(2, {}), 2, {}},
      {"masked text", frame(1, {'h', 'i', '!', '?', 'x'}, key), 1, {'h', 'i', '!', '?', 'x'}},
      {"16-bit length", frame(2, pattern(300), key), 2, pattern(300)},
      {"64-bit length of a small payload", frame(2, pattern(10), {}, 64), 2, pattern(10)},
      {"64-bit length at the limit", frame(2, pattern(262144), key, 64), 2, pattern(262144)},
      {"continuation comes out as opcode 0", frame(0, {1}), 0, {1}},
      {"unknown opcode kept", frame(0xB, {9}), 0xB, {9}},
  };
  for (const auto& c : cases) {
    // Decoding removes the frame from the buffer it is given, so it works on a copy and the row
    // stays whole for the prefix checks.
    Bytes buf = c.bytes;
    buf.push_back(0xEE);  // the next frame's first byte stays
    auto f = try_decode_client_ws_frame(buf);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->opcode, c.opcode) << c.name;
    EXPECT_EQ(f->payload, c.payload) << c.name;
    EXPECT_EQ(buf, Bytes{0xEE}) << c.name;
    // Every proper prefix is incomplete and takes nothing.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, c.bytes.size() / 2, c.bytes.size() - 1}) {
      // The masked 300-byte row is 2 + 2 + 4 + 300 = 308 bytes long, so it is cut at 0, 1, 154 and
      // 307: nothing, half a header, mid-payload and one byte short.
      Bytes part(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cut));
      EXPECT_FALSE(try_decode_client_ws_frame(part)) << c.name << " cut " << cut;
      EXPECT_EQ(part.size(), cut) << c.name;
    }
  }
}

TEST(ClientFrames, SixtyFourBitLengthOverTheLimitReadsAsCloseAndEmptiesTheBuffer) {
  Bytes buf = frame(2, {}, {}, 64);
  buf[9] = 0;  // rewrite the length: 300,000
  const std::uint64_t n = 300000;
  // An empty frame in the 64-bit form is 10 bytes, with the length in bytes 2 to 9. 300000 is
  // 0x0493E0, so the field becomes 00 00 00 00 00 04 93 E0.
  for (int i = 0; i < 8; ++i) buf[2 + i] = static_cast<std::uint8_t>(n >> (56 - 8 * i));
  // One payload byte follows the header. The verdict must come from the announced length without
  // waiting for the rest, and this byte must be discarded too.
  buf.push_back(1);
  auto f = try_decode_client_ws_frame(buf);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->opcode, 0x8);
  EXPECT_TRUE(f->payload.empty());
  EXPECT_TRUE(buf.empty());
}

TEST(ClientFrames, BinaryHeaderForms) {
  struct Case {
    std::size_t len;
    Bytes header;
  };
  // Lengths sit on both sides of each switch of form: 125 and 126, 65535 and 65536. The last row,
  // 614400 or 0x096000, fills three length bytes. 0x82 is FIN with the binary opcode, and the mask
  // bit stays clear because server frames are not masked.
  const Case cases[] = {
      {0, {0x82, 0}},
      {125, {0x82, 125}},
      {126, {0x82, 126, 0, 126}},
      {65535, {0x82, 126, 0xFF, 0xFF}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
      {600 * 1024, {0x82, 127, 0, 0, 0, 0, 0, 0x09, 0x60, 0x00}},
  };
  for (const auto& c : cases) {
    // Ten bytes hold the longest header, 2 + 8. The return value says how many are in use, and
    // only those are compared.
    std::array<std::uint8_t, 10> out{};
    const auto n = binary_frame_header(c.len, out);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), c.header) << c.len;
  }
}

// Stands in for both the receiver of decoded messages and the queue of outgoing control frames,
// which is why the tests pass the same object twice.
struct Recorder : ClientFrameSink, ControlFrames {
  void input(const wire::WrpInputPacket& p) override { inputs.push_back(p); }
  void video_ack(const wire::VideoFrameAck& a) override { acks.push_back(a); }
  ControlPush push(Bytes f) override {
    // Closed is tested before full, so a queue that is both reports closed. The queue bounds test
    // relies on this when it closes a recorder that is already full.
    if (closed) return ControlPush::closed;
    if (control.size() >= kMaxControlFrames) return ControlPush::full;
    control.push_back(std::move(f));
    return ControlPush::queued;
  }
  std::vector<wire::WrpInputPacket> inputs;
  std::vector<wire::VideoFrameAck> acks;
  std::vector<Bytes> control;
  bool closed = false;
};

TEST(ClientFrames, DispatchOfTheWebViewsMessages) {
  const std::array<std::uint8_t, 4> key{1, 2, 3, 4};
  const wire::WrpInputPacket pointer = wire::WrpInputPacket::Pointer{false, 0, 100, 200};
  Bytes buf;
  auto add = [&](const Bytes& b) { buf.insert(buf.end(), b.begin(), b.end()); };
  // The frames lie back to back in one buffer. The ping comes last, so its pong also proves that
  // none of the dropped frames before it stopped the drain.
  add(frame(2, pointer.encode(), key));
  add(frame(2, {0x11, 1, 0, 0, 0, 1, 2}, key));                       // 0x11 + 6: dropped
  add(frame(2, {0x11, 5, 0, 0, 0, 1, 7, 0}, key));                    // 8 bytes: short form
  add(frame(2, {0x11, 6, 0, 0, 0, 0, 0, 0, 0x20, 0, 0x05, 0}, key));  // 12 bytes
  add(frame(2, {}, key));                                             // empty: not an input
  add(frame(2, {0xEE, 1, 2}, key));                                   // undecodable
  add(frame(1, {'{', '}'}, key));                                     // text: dropped
  add(frame(0xA, {1}, key));                                          // pong: dropped
  add(frame(0, {1}, key));                                            // continuation: dropped
  add(frame(9, pattern(200), key));                                   // ping of 200 bytes
  Recorder r;
  EXPECT_TRUE(drain_decoded_client_frames(buf, r, r));
  EXPECT_TRUE(buf.empty());
  ASSERT_EQ(r.inputs.size(), 1u);
  EXPECT_EQ(r.inputs[0].encode(), pointer.encode());
  ASSERT_EQ(r.acks.size(), 2u);
  // In the short form the sequence 5 is in bytes 1 to 4, the flag 1 in byte 5 and the value 7 in
  // bytes 6 and 7, low byte first. The two fields it lacks come out as 0.
  EXPECT_EQ(r.acks[0], (wire::VideoFrameAck{5, 7, 0, 0, 1}));
  // The 12-byte form adds two more 16-bit values, here 0x20 and 5, which land in the third and
  // fourth fields.
  EXPECT_EQ(r.acks[1], (wire::VideoFrameAck{6, 0, 0x20, 5, 0}));
  ASSERT_EQ(r.control.size(), 1u);
  // A pong is 0x8A, FIN with opcode 0xA. WebSocket control frames carry at most 125 bytes, so the
  // 200-byte ping is answered with its first 125.
  Bytes pong{0x8A, 125};
  const auto p = pattern(125);
  pong.insert(pong.end(), p.begin(), p.end());
  EXPECT_EQ(r.control[0], pong);
}

TEST(ClientFrames, CloseQueuesTheReplyAndStopsBeforeLaterFrames) {
  Bytes buf = frame(8, {0x03, 0xE8});
  const auto later = frame(2, wire::WrpInputPacket(wire::WrpInputPacket::Pointer{false, 0, 1, 2}).encode());
  buf.insert(buf.end(), later.begin(), later.end());
  Recorder r;
  EXPECT_FALSE(drain_decoded_client_frames(buf, r, r));
  // The reply is an empty close frame: the two payload bytes of the incoming close are not echoed.
  EXPECT_EQ(r.control, (std::vector<Bytes>{{0x88, 0x00}}));
  EXPECT_TRUE(r.inputs.empty());
}

TEST(ClientFrames, QueueBoundsAndUndecodedLimit) {
  Recorder r;
  Bytes buf;
  // The count must not be below kMaxControlFrames, or the queue would not fill and the size check
  // after the drain would fail.
  for (int i = 0; i < 40; ++i) {
    const auto ping = frame(9, {static_cast<std::uint8_t>(i)});
    buf.insert(buf.end(), ping.begin(), ping.end());
  }
  EXPECT_TRUE(drain_decoded_client_frames(buf, r, r)) << "a full queue drops pings, reading goes on";
  EXPECT_EQ(r.control.size(), kMaxControlFrames);

  r.closed = true;
  buf = frame(9, {1});
  EXPECT_FALSE(drain_decoded_client_frames(buf, r, r)) << "a closed queue stops the reader";

  Recorder big;
  // The length bytes 04 00 00 are 262144, the limit itself. With its 10-byte header the whole
  // frame takes 262154 bytes, so the reader must let the buffer grow past the payload limit before
  // it can decode.
  Bytes stuck{0x82, 127, 0, 0, 0, 0, 0, 0x04, 0, 0};  // 256 KiB announced
  stuck.resize(stuck.size() + 262143);                // one byte short
  EXPECT_TRUE(drain_decoded_client_frames(stuck, big, big)) << "an incomplete frame waits for more";
  EXPECT_EQ(stuck.size(), 10u + 262143u) << "nothing taken";
  stuck.push_back(0);
  EXPECT_TRUE(drain_decoded_client_frames(stuck, big, big));
  EXPECT_TRUE(stuck.empty());
}

}  // namespace

namespace {

// The box of the pixels where two 6x5 pictures differ, for pixels changed at the given places.
TEST(ChangedBox, IsTheSmallestBoxHoldingEveryChangedPixel) {
  using Box = wevi_zivara::frame_ws::ChangedBox;
  struct Case {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changed;  // (x, y)
    Box box;
  };
  // Width and height come from the extremes of each axis. Changes at (1, 3) and (4, 1) span x 1 to
  // 4 and y 1 to 3, giving 4 by 3 from a corner that did not itself change. No change gives the
  // default box.
  const Case cases[] = {
      {{}, Box{}},
      {{{0, 0}}, Box{0, 0, 1, 1}},
      {{{5, 4}}, Box{5, 4, 1, 1}},
      {{{1, 3}, {4, 1}}, Box{1, 1, 4, 3}},
      {{{3, 0}, {3, 4}}, Box{3, 0, 1, 5}},  // rows between that are alike
      {{{0, 2}, {5, 2}}, Box{0, 2, 6, 1}},
      {{{0, 0}, {5, 4}}, Box{0, 0, 6, 5}},
  };
  for (const auto& c : cases) {
    const std::uint32_t w = 6, h = 5;
    std::vector<std::uint8_t> before(w * h * 4, 7), after = before;
    // Pixels are four bytes each, row by row: (5, 4) is pixel 29, and its third channel is byte
    // 118 of 120.
    for (auto [x, y] : c.changed) after[(y * w + x) * 4 + 2] = 8;  // one channel is enough
    EXPECT_EQ(wevi_zivara::frame_ws::changed_box(before, after, w, h), c.box) << c.changed.size() << " changed";
  }
}

TEST(ChangedBox, TheRectMessageCarriesTheBoxRows) {
  const std::uint32_t w = 4, h = 3;
  std::vector<std::uint8_t> rgba(w * h * 4);
  // Each byte holds its own offset, at most 47, so a copied byte tells where it came from.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i);
  const auto m = wevi_zivara::frame_ws::encode_rect_message(rgba, w, h, 9, {1, 1, 2, 2});
  ASSERT_EQ(m.size(), wevi_zivara::frame_ws::kRectHeadBytes + 2 * 2 * 4);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 4), "RECT");
  // After the four letters come seven little-endian 32-bit fields: picture width and height, the
  // number 9 passed in, then the box's x, y, width and height. That makes 4 + 28 = 32 bytes before
  // the pixels.
  const std::vector<std::uint8_t> fields(m.begin() + 4, m.begin() + 32);
  EXPECT_EQ(fields, (std::vector<std::uint8_t>{4, 0, 0, 0, 3, 0, 0, 0, 9, 0, 0, 0, 1, 0,
                                               0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
  // Rows 1 and 2, pixels 1 and 2 of each.
  std::vector<std::uint8_t> want;
  // A row is 16 bytes and the box covers bytes 4 to 11 of it, so the values run 20 to 27 and then
  // 36 to 43, with no padding between rows.
  for (std::uint32_t y = 1; y < 3; ++y)
    for (std::uint32_t b = 4; b < 12; ++b) want.push_back(static_cast<std::uint8_t>(y * 16 + b));
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 32, m.end()), want);
}

// Several boxes in one message, each with its pixels' length: its rows, or one colour's 4 bytes.
TEST(ChangedBox, TheRectsMessageCarriesEachBoxWithItsPixels) {
  const std::uint32_t w = 4, h = 3;
  std::vector<std::uint8_t> rgba(w * h * 4, 9);
  for (std::size_t i = 0; i < 4 * 4; ++i) rgba[i] = static_cast<std::uint8_t>(i);  // the top row
  // The first box holds two pixels of different colours from the top row; the second covers the
  // two rows filled with 9.
  const wevi_zivara::frame_ws::ChangedBox boxes[] = {{1, 0, 2, 1}, {0, 1, 4, 2}};
  const auto m = wevi_zivara::frame_ws::encode_rects_message(rgba, w, h, 7, boxes);
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{m[at]} | std::uint32_t{m[at + 1]} << 8 | std::uint32_t{m[at + 2]} << 16 |
           std::uint32_t{m[at + 3]} << 24;
  };
  // A 20-byte head, then for each box 20 bytes of fields and its pixels: 28 for the first box and
  // 24 for the second, 72 in all. The fixed offsets below depend on this size.
  ASSERT_EQ(m.size(), 20u + (20 + 2 * 4) + (20 + 4));
  EXPECT_EQ(std::string(m.begin(), m.begin() + 4), "RECS");
  EXPECT_EQ((std::vector<std::uint32_t>{u32(4), u32(8), u32(12), u32(16)}), (std::vector<std::uint32_t>{4, 3, 7, 2}));
  // The fifth field is the length of the pixel bytes that follow, 2 * 4 = 8, so a reader can find
  // where the next box starts.
  EXPECT_EQ((std::vector<std::uint32_t>{u32(20), u32(24), u32(28), u32(32), u32(36)}),
            (std::vector<std::uint32_t>{1, 0, 2, 1, 8}));
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 40, m.begin() + 48),
            (std::vector<std::uint8_t>{4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ((std::vector<std::uint32_t>{u32(48), u32(52), u32(56), u32(60), u32(64)}),
            (std::vector<std::uint32_t>{0, 1, 4, 2, 4}));
  // The 4 by 2 box would take 32 bytes in full. Being one colour it takes 4, as its length field
  // says.
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 68, m.end()), (std::vector<std::uint8_t>{9, 9, 9, 9}));
}

// A box of one colour goes as that colour's 4 bytes; one pixel is its own colour either way.
TEST(ChangedBox, TheRectMessageOfABoxOfOneColourCarriesTheColourAlone) {
  const std::uint32_t w = 4, h = 3;
  std::vector<std::uint8_t> rgba(w * h * 4, 9);
  // Paints pixels (1, 1) to (2, 2) in one colour whose four channels differ, so a mixed-up channel
  // order would show. The box {0, 0, 2, 2} at the end of the test overlaps only (1, 1) and so
  // holds two colours.
  for (std::uint32_t y = 1; y < 3; ++y)
    for (std::uint32_t x = 1; x < 3; ++x)
      for (std::uint32_t c = 0; c < 4; ++c) rgba[(y * w + x) * 4 + c] = static_cast<std::uint8_t>(40 + c);
  const struct {
    wevi_zivara::frame_ws::ChangedBox box;
    std::vector<std::uint8_t> pixels;
  } cases[] = {
      {{1, 1, 2, 2}, {40, 41, 42, 43}},
      {{0, 0, 4, 1}, {9, 9, 9, 9}},
      {{1, 2, 1, 1}, {40, 41, 42, 43}},
  };
  for (const auto& c : cases) {
    const auto m = wevi_zivara::frame_ws::encode_rect_message(rgba, w, h, 9, c.box);
    // The head is the same as for a box sent in full, so the message's size is what sets the two
    // apart: 4 bytes of pixels here where the 2 by 2 box would have 16.
    ASSERT_EQ(m.size(), wevi_zivara::frame_ws::kRectHeadBytes + 4);
    EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 32, m.end()), c.pixels);
  }
  // Not one colour: every pixel.
  EXPECT_EQ(wevi_zivara::frame_ws::encode_rect_message(rgba, w, h, 9, {0, 0, 2, 2}).size(),
            wevi_zivara::frame_ws::kRectHeadBytes + 2 * 2 * 4);
}

}  // namespace
