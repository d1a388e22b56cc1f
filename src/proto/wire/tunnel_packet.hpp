// TCP tunnel packets (both directions), each naming its stream by
// `stream_id` (u32, chosen when the stream opens):
//   0x30 data        stream_id, then 0..32768 data bytes
//   0x31 credit ack  stream_id, credit u32 (further bytes the receiver may send)
//   0x32 close       stream_id, flags u8 1..3 (bit 0: sender finished
//                    sending; bit 1: stream closed and its state dropped)
// Senders write these layouts directly; this module only decodes them.
#pragma once

#include <cstdint>

#include "proto/wire/bytes.hpp"
#include "proto/wire/wrp_error.hpp"

namespace wevi_proto::wire {

struct TunnelData {
  std::uint32_t stream_id = 0;
  ByteView data;  // inside the decoded packet
};
WrpResult<TunnelData> decode_tunnel_data(ByteView packet);

struct TunnelAckPacket {
  std::uint32_t stream_id = 0;
  std::uint32_t credit = 0;
  static WrpResult<TunnelAckPacket> decode(ByteView packet);
  friend bool operator==(const TunnelAckPacket&, const TunnelAckPacket&) = default;
};

inline constexpr std::uint8_t kTunnelFinished = 0x01;
inline constexpr std::uint8_t kTunnelClosed = 0x02;

struct TunnelClosePacket {
  std::uint32_t stream_id = 0;
  std::uint8_t flags = 0;  // kTunnelFinished | kTunnelClosed, never 0
  static WrpResult<TunnelClosePacket> decode(ByteView packet);
  friend bool operator==(const TunnelClosePacket&, const TunnelClosePacket&) = default;
};

}  // namespace wevi_proto::wire
