#include "proto/wire/video_packet.hpp"

#include <fmt/format.h>

#include "proto/wire/opcode.hpp"

namespace wevi_proto::wire {
namespace {

constexpr std::uint8_t kKeyframeBit = 0x01;
constexpr std::uint8_t kExtraBit = 0x02;

}  // namespace

Bytes VideoFrameHeader::encode_with_payload(ByteView payload, Bytes reuse) const {
  const auto flags = static_cast<std::uint8_t>((keyframe ? kKeyframeBit : 0) | (extra_flag ? kExtraBit : 0));
  PacketWriter w(std::move(reuse), kVideoHeaderBytes + payload.size());
  w.u8(byte_of(Opcode::VideoFrame))
      .u8(wire_byte(codec))
      .u8(flags)
      .u8(0)
      .le(reserved)
      .le(frame_meta)
      .le(width)
      .le(height)
      .le(seq)
      .le(static_cast<std::uint32_t>(payload.size()))
      .bytes(payload);
  return w.take();
}

WrpResult<VideoFramePacket> VideoFrameHeader::decode_packet(ByteView p) {
  if (!has_opcode(p, Opcode::VideoFrame, kVideoHeaderBytes)) return protocol_fault("invalid video frame header");
  const auto codec = packet_codec_from_wire_byte(p[1]);
  if (!codec) return protocol_fault(fmt::format("unknown codec {}", p[1]));
  VideoFramePacket out;
  VideoFrameHeader& h = out.header;
  h.codec = *codec;
  h.keyframe = (p[2] & kKeyframeBit) != 0;
  h.extra_flag = (p[2] & kExtraBit) != 0;
  h.reserved = load_le<std::uint16_t>(p, 4);
  h.frame_meta = load_le<std::uint16_t>(p, 6);
  h.width = load_le<std::uint32_t>(p, 8);
  h.height = load_le<std::uint32_t>(p, 12);
  h.seq = load_le<std::uint32_t>(p, 16);
  h.payload_len = load_le<std::uint32_t>(p, 20);
  if (h.payload_len > p.size() - kVideoHeaderBytes) return protocol_fault("truncated video frame payload");
  out.payload = p.subspan(kVideoHeaderBytes, h.payload_len);
  return out;
}

Bytes VideoFrameAck::encode_auto() const {
  const bool long_form = rx_rate != 0 || jitter_ms != 0;
  PacketWriter w(long_form ? 12 : 8);
  w.u8(byte_of(Opcode::VideoFrameAck)).le(acked_seq).u8(flags).le(render_delay_ms);
  if (long_form) w.le(rx_rate).le(jitter_ms);
  return w.take();
}

WrpResult<VideoFrameAck> VideoFrameAck::decode(ByteView p) {
  if (!has_opcode(p, Opcode::VideoFrameAck, 8)) return protocol_fault("invalid video frame ack packet");
  VideoFrameAck a;
  a.acked_seq = load_le<std::uint32_t>(p, 1);
  a.flags = p[5];
  a.render_delay_ms = load_le<std::uint16_t>(p, 6);
  if (p.size() >= 12) {
    a.rx_rate = load_le<std::uint16_t>(p, 8);
    a.jitter_ms = load_le<std::uint16_t>(p, 10);
  }
  return a;
}

}  // namespace wevi_proto::wire
