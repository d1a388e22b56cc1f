#include "proto/wire/tunnel_packet.hpp"

#include <string>

#include "proto/wire/opcode.hpp"

namespace wevi_proto::wire {
namespace {

constexpr std::size_t kTunnelDataHeader = 5;

}  // namespace

WrpResult<TunnelData> decode_tunnel_data(ByteView p) {
  if (!has_opcode(p, Opcode::TunnelData, kTunnelDataHeader)) return protocol_fault("invalid tcp tunnel data frame");
  if (p.size() - kTunnelDataHeader > kMaxDataChunk) return protocol_fault("tcp tunnel data chunk exceeds 32 KiB limit");
  return TunnelData{load_le<std::uint32_t>(p, 1), p.subspan(kTunnelDataHeader)};
}

WrpResult<TunnelAckPacket> TunnelAckPacket::decode(ByteView p) {
  if (!has_opcode(p, Opcode::TunnelAck, 9)) return protocol_fault("invalid tcp tunnel credit ack packet");
  return TunnelAckPacket{load_le<std::uint32_t>(p, 1), load_le<std::uint32_t>(p, 5)};
}

WrpResult<TunnelClosePacket> TunnelClosePacket::decode(ByteView p) {
  if (!has_opcode(p, Opcode::TunnelClose, 6)) return protocol_fault("invalid tcp tunnel close packet");
  if (p[5] == 0 || p[5] > 3) return protocol_fault("invalid tcp tunnel close flags");
  return TunnelClosePacket{load_le<std::uint32_t>(p, 1), p[5]};
}

}  // namespace wevi_proto::wire
