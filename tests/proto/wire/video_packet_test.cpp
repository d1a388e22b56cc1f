#include "proto/wire/video_packet.hpp"

#include <gtest/gtest.h>

#include "bytes_util.hpp"

namespace {

using namespace wevi_proto::wire;
using wire_test::bytes;
using wire_test::padded;
using wire_test::operator+;

// A 24-byte header with the given codec byte, flags and payload length.
Bytes header(int codec, int flags, std::uint32_t payload_len) {
  return bytes({0x10,
                codec,
                flags,
                0,
                0x34,
                0x12,
                0x78,
                0x56,
                0x80,
                0x07,
                0,
                0,
                0x38,
                0x04,
                0,
                0,
                9,
                0,
                0,
                0,
                static_cast<int>(payload_len & 0xFF),
                static_cast<int>((payload_len >> 8) & 0xFF),
                static_cast<int>((payload_len >> 16) & 0xFF),
                static_cast<int>(payload_len >> 24)});
}

TEST(VideoFrameEncode, WritesTheHeaderWithThePayloadsOwnLength) {
  VideoFrameHeader h;
  h.codec = VideoFrameCodec::ZlibRgb565Delta;
  h.keyframe = true;
  h.reserved = 0x1234;
  h.frame_meta = 0x5678;
  h.width = 1920;
  h.height = 1080;
  h.seq = 9;
  h.payload_len = 999;  // not used: the payload gives it
  const Bytes payload = bytes({0xAA, 0xBB, 0xCC});
  EXPECT_EQ(h.encode_with_payload(payload), header(7, 1, 3) + payload);
  h.keyframe = false;
  h.extra_flag = true;
  h.codec = VideoFrameCodec::RawRgba;
  EXPECT_EQ(h.encode_with_payload({}), header(1, 2, 0));
  // Into a buffer given back: its old bytes dropped, its room (no new allocation) kept.
  Bytes reuse(4096, 0xEE);
  const std::uint8_t* room = reuse.data();
  const Bytes packet = h.encode_with_payload(payload, std::move(reuse));
  EXPECT_EQ(packet, header(1, 2, 3) + payload);
  EXPECT_EQ(packet.data(), room);
  EXPECT_EQ(h.encode_with_payload(payload, Bytes(2, 0xEE)), header(1, 2, 3) + payload) << "a smaller one grows";
}

TEST(VideoFrameDecode, HeaderFieldsAndAPayloadViewIntoThePacket) {
  const Bytes packet = header(5, 0x03, 10) + padded({}, 16, 0x5A);  // 6 bytes behind the payload
  const auto got = VideoFrameHeader::decode_packet(packet);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  const VideoFrameHeader& h = got->header;
  EXPECT_EQ(h.codec, VideoFrameCodec::Png);
  EXPECT_TRUE(h.keyframe);
  EXPECT_TRUE(h.extra_flag);
  EXPECT_EQ(h.reserved, 0x1234);
  EXPECT_EQ(h.frame_meta, 0x5678);
  EXPECT_EQ(h.width, 1920u);
  EXPECT_EQ(h.height, 1080u);
  EXPECT_EQ(h.seq, 9u);
  EXPECT_EQ(h.payload_len, 10u);
  EXPECT_EQ(got->payload.data(), packet.data() + 24);  // no copy
  EXPECT_EQ(got->payload.size(), 10u);

  const auto cleared = VideoFrameHeader::decode_packet(header(1, 0xFC, 0));
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(cleared->header.keyframe);
  EXPECT_FALSE(cleared->header.extra_flag);
  EXPECT_TRUE(cleared->payload.empty());
}

TEST(VideoFrameDecode, FaultTexts) {
  Bytes wrong_opcode = header(1, 0, 0);
  wrong_opcode[0] = 0x11;
  const struct {
    Bytes wire;
    const char* error;
  } cases[] = {
      {{}, "invalid video frame header"},
      {padded(bytes({0x10, 1}), 21), "invalid video frame header"},
      {wrong_opcode, "invalid video frame header"},
      {header(0, 0, 0), "unknown codec 0"},
      {header(10, 0, 0), "unknown codec 10"},
      {header(1, 0, 10) + padded({}, 9), "truncated video frame payload"},
      {header(1, 0, 0xFFFFFFFF), "truncated video frame payload"},
  };
  for (const auto& c : cases) {
    const auto got = VideoFrameHeader::decode_packet(c.wire);
    ASSERT_FALSE(got.has_value()) << c.error;
    EXPECT_EQ(got.error().message, c.error);
  }
  for (int codec = 1; codec <= 9; ++codec) {
    const auto got = VideoFrameHeader::decode_packet(header(codec, 0, 0));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(wire_byte(got->header.codec), codec);
  }
}

TEST(VideoFrameAck, ShortFormUnlessRateOrJitterIsSet) {
  VideoFrameAck a{.acked_seq = 0x01020304, .render_delay_ms = 500, .rx_rate = 0, .jitter_ms = 0, .flags = 3};
  EXPECT_EQ(a.encode_auto(), bytes({0x11, 4, 3, 2, 1, 3, 0xF4, 0x01}));
  a.jitter_ms = 1;
  EXPECT_EQ(a.encode_auto(), bytes({0x11, 4, 3, 2, 1, 3, 0xF4, 0x01, 0, 0, 1, 0}));
  a.jitter_ms = 0;
  a.rx_rate = 0xABCD;
  EXPECT_EQ(a.encode_auto(), bytes({0x11, 4, 3, 2, 1, 3, 0xF4, 0x01, 0xCD, 0xAB, 0, 0}));
  EXPECT_EQ(VideoFrameAck::decode(a.encode_auto()), a);
}

TEST(VideoFrameAck, DecodeLengthsAndFaults) {
  const Bytes short_form = bytes({0x11, 1, 0, 0, 0, 1, 2, 0});
  const VideoFrameAck base{.acked_seq = 1, .render_delay_ms = 2, .rx_rate = 0, .jitter_ms = 0, .flags = 1};
  EXPECT_EQ(VideoFrameAck::decode(short_form), base);
  EXPECT_EQ(VideoFrameAck::decode(short_form + bytes({5, 0})), base);  // 10 bytes: no rate, no jitter
  VideoFrameAck full = base;
  full.rx_rate = 5;
  full.jitter_ms = 6;
  EXPECT_EQ(VideoFrameAck::decode(short_form + bytes({5, 0, 6, 0, 0xEE})), full);
  for (const Bytes& wire : {Bytes{}, bytes({0x11, 1, 0, 0, 0, 1, 2}), bytes({0x10, 1, 0, 0, 0, 1, 2, 0})}) {
    const auto got = VideoFrameAck::decode(wire);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "invalid video frame ack packet");
  }
}

}  // namespace
