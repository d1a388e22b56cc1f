// Video frame packets (host to controller, opcode 0x10) and their
// acknowledgements (controller to host, opcode 0x11).
//
// Frame layout: opcode, codec byte (1..9), flags (bit 0 keyframe, bit 1
// extra_flag), a zero byte, reserved u16, frame_meta u16, width u32,
// height u32, seq u32, payload_len u32 (24 bytes), then the payload.
// Acknowledgement: opcode, acked_seq u32, flags u8, render_delay_ms u16
// (8 bytes), then in the long form rx_rate u16, jitter_ms u16 (12 bytes).
//
// Frames carry whole images, so the decoder copies nothing: the payload it
// returns is a view into the packet and lives as long as the packet.
#pragma once

#include <cstdint>

#include "proto/wire/bytes.hpp"
#include "proto/wire/video_codec.hpp"
#include "proto/wire/wrp_error.hpp"

namespace wevi_proto::wire {

inline constexpr std::size_t kVideoHeaderBytes = 24;

struct VideoFramePacket;

struct VideoFrameHeader {
  VideoFrameCodec codec = VideoFrameCodec::RawRgba;
  bool keyframe = false;         // shown without earlier frames
  bool extra_flag = false;       // flag bit 1: written 0 by this system, reported when read
  std::uint16_t reserved = 0;    // written as given (0), reported when read
  std::uint16_t frame_meta = 0;  // whatever the capture backend attaches; carried unchanged
  std::uint32_t width = 0;       // pixels
  std::uint32_t height = 0;
  std::uint32_t seq = 0;          // echoed by the acknowledgement
  std::uint32_t payload_len = 0;  // bytes of payload; the encoder takes the payload's own size

  // One buffer of exactly 24 + payload bytes, the payload copied once; into `reuse` (its
  // contents dropped, its room kept) when given.
  Bytes encode_with_payload(ByteView payload, Bytes reuse = {}) const;
  static WrpResult<VideoFramePacket> decode_packet(ByteView packet);

  friend bool operator==(const VideoFrameHeader&, const VideoFrameHeader&) = default;
};

struct VideoFramePacket {
  VideoFrameHeader header;
  ByteView payload;  // inside the decoded packet
};

// Acknowledgement flag bits.
inline constexpr std::uint8_t kAckRequestKeyframe = 0x01;
inline constexpr std::uint8_t kAckRecovery = 0x02;  // with bit 0, on stream-recovery requests

struct VideoFrameAck {
  std::uint32_t acked_seq = 0;
  std::uint16_t render_delay_ms = 0;  // arrival until stored for display
  std::uint16_t rx_rate = 0;          // kilobytes per second
  std::uint16_t jitter_ms = 0;        // smoothed arrival jitter
  std::uint8_t flags = 0;

  // The 8-byte short form when rx_rate and jitter_ms are both 0, else 12 bytes.
  Bytes encode_auto() const;
  static WrpResult<VideoFrameAck> decode(ByteView packet);

  friend bool operator==(const VideoFrameAck&, const VideoFrameAck&) = default;
};

}  // namespace wevi_proto::wire
