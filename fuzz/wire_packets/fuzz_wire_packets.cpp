// Every packet decoder on arbitrary bytes: none crashes or reads outside the
// packet, the views they return lie inside it, and an input packet that
// decodes encodes to bytes that decode and encode to the same bytes again.
#include <cstdint>
#include <cstdlib>

#include "proto/wire/input_packet.hpp"
#include "proto/wire/term_packet.hpp"
#include "proto/wire/tunnel_packet.hpp"
#include "proto/wire/video_packet.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_wire_packets {

using namespace wevi_proto::wire;

namespace {

void check_inside(ByteView view, ByteView packet) {
  if (view.empty()) return;
  if (view.data() < packet.data() || view.data() + view.size() > packet.data() + packet.size()) std::abort();
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_wire_packets)(const std::uint8_t* data, std::size_t size) {
  const ByteView p(data, size);
  if (auto input = WrpInputPacket::decode(p)) {
    const Bytes once = input->encode();
    auto again = WrpInputPacket::decode(once);
    if (!again || again->encode() != once) std::abort();
  } else if (input.error().message.empty()) {
    std::abort();
  }
  if (auto frame = VideoFrameHeader::decode_packet(p)) {
    check_inside(frame->payload, p);
    if (frame->payload.size() != frame->header.payload_len) std::abort();
    const Bytes re = frame->header.encode_with_payload(frame->payload);
    if (re.size() != 24 + frame->payload.size()) std::abort();
  }
  if (auto ack = VideoFrameAck::decode(p)) {
    if (VideoFrameAck::decode(ack->encode_auto()) != *ack) std::abort();
  }
  if (auto term = decode_term_data(p)) {
    check_inside(term->data, p);
    if (term->data.size() > kMaxDataChunk) std::abort();
  }
  if (auto tunnel = decode_tunnel_data(p)) {
    check_inside(tunnel->data, p);
    if (tunnel->data.size() > kMaxDataChunk) std::abort();
  }
  (void)TermResizePacket::decode(p);
  (void)TermAckPacket::decode(p);
  (void)TermSignalPacket::decode(p);
  (void)TunnelAckPacket::decode(p);
  (void)TunnelClosePacket::decode(p);
  return 0;
}

}  // namespace fuzz_wire_packets
