#include "zivara/udp_stream/segment.hpp"

#include <cstring>

namespace wevi_zivara::udp_stream {

namespace {
Bytes header(std::size_t len, std::uint8_t type, std::uint8_t direction, std::uint64_t stream_id) {
  Bytes b(len, 0);
  b[0] = 'W';
  b[1] = 'V';
  b[2] = type;
  b[3] = direction;
  put_u64(b.data() + 4, stream_id);
  return b;
}
}  // namespace

bool is_stream_datagram(ByteView d) {
  return d.size() >= kMinDatagram && d[0] == 'W' && d[1] == 'V' && d[2] >= kTypeSyn && d[2] <= kTypeReservedStream;
}

std::optional<InboundSegEvent> parse_inbound_segment(ByteView d) {
  if (d.size() < kMinDatagram) return std::nullopt;
  switch (d[2]) {
    case kTypeFin:
      return FinEvent{get_u32(d.data() + 12)};
    case kTypeAck:
      if (d.size() < kHeaderLen) return std::nullopt;
      return AckEvent{get_u32(d.data() + 16), get_u32(d.data() + 20)};
    case kTypeData:
      if (d.size() <= kHeaderLen || d.size() > kMaxDataLen) return std::nullopt;
      return DataEvent{get_u32(d.data() + 12), get_u32(d.data() + 16), get_u32(d.data() + 20),
                       Bytes(d.begin() + kHeaderLen, d.end())};
    default:
      return std::nullopt;
  }
}

Bytes encode_data_packet(std::uint8_t direction, std::uint64_t stream_id, std::uint32_t seq, std::uint32_t ack,
                         std::uint32_t sack, ByteView payload) {
  Bytes b = header(kHeaderLen + payload.size(), kTypeData, direction, stream_id);
  put_u32(b.data() + 12, seq);
  put_u32(b.data() + 16, ack);
  put_u32(b.data() + 20, sack);
  if (!payload.empty()) std::memcpy(b.data() + kHeaderLen, payload.data(), payload.size());
  return b;
}

Bytes encode_ack_packet(std::uint8_t direction, std::uint64_t stream_id, std::uint32_t seq, std::uint32_t ack,
                        std::uint32_t sack) {
  Bytes b = header(kHeaderLen, kTypeAck, direction, stream_id);
  put_u32(b.data() + 12, seq);
  put_u32(b.data() + 16, ack);
  put_u32(b.data() + 20, sack);
  return b;
}

Bytes encode_fin_packet(std::uint8_t direction, std::uint64_t stream_id, std::uint32_t seq) {
  Bytes b = header(kFinLen, kTypeFin, direction, stream_id);
  put_u32(b.data() + 12, seq);
  return b;
}

Bytes encode_syn_packet(std::uint64_t stream_id, const std::optional<Cookie>& cookie) {
  Bytes b = header(kSynLen, kTypeSyn, kDirController, stream_id);
  if (cookie) {
    b[12] = static_cast<std::uint8_t>(kCookieLen);
    std::memcpy(b.data() + 16, cookie->data(), kCookieLen);
  }
  return b;
}

Bytes encode_syn_answer(std::uint64_t stream_id, std::uint8_t status, const Cookie& cookie) {
  Bytes b = header(kSynLen, kTypeSynAnswer, kDirHost, stream_id);
  b[12] = status;
  std::memcpy(b.data() + 16, cookie.data(), kCookieLen);
  return b;
}

}  // namespace wevi_zivara::udp_stream
