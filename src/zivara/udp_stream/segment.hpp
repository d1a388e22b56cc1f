#pragma once
// Reliable-stream segments: the 24-byte clear header after the datagram
// magic, the segment types 16 to 20, sequence arithmetic, and the parsed
// form in which an inbound segment reaches a stream's driver.
//
//   0 "WV" | 2 type | 3 direction | 4 stream id u64 | 12 seq u32 | 16 ack u32 | 20 SACK bits u32
//
// All integers little-endian. Segments are never sealed: the WebSocket
// above carries its own end-to-end encryption.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace wevi_zivara::udp_stream {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kTypeSyn = 16;
inline constexpr std::uint8_t kTypeSynAnswer = 17;
inline constexpr std::uint8_t kTypeData = 18;
inline constexpr std::uint8_t kTypeAck = 19;
inline constexpr std::uint8_t kTypeFin = 20;
inline constexpr std::uint8_t kTypeReservedStream = 21;

inline constexpr std::uint8_t kDirController = 0;
inline constexpr std::uint8_t kDirHost = 1;

inline constexpr std::uint8_t kSynChallenge = 1;
inline constexpr std::uint8_t kSynAccepted = 2;
// The host has no room for another stream (64 live, or 8 from one address).
inline constexpr std::uint8_t kSynRefused = 3;

inline constexpr std::size_t kHeaderLen = 24;
inline constexpr std::size_t kSynLen = 28;
inline constexpr std::size_t kFinLen = 16;
inline constexpr std::size_t kMinDatagram = 16;
inline constexpr std::size_t kMaxPayloadSent = 1080;
inline constexpr std::size_t kMaxDataLen = 2184;  // payload up to 2,160 accepted
inline constexpr std::size_t kCookieLen = 12;
using Cookie = std::array<std::uint8_t, kCookieLen>;

// a precedes b when (a - b) as a signed 32-bit value is negative.
inline std::int32_t seq_diff(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b); }
inline bool seq_before(std::uint32_t a, std::uint32_t b) { return seq_diff(a, b) < 0; }

inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
  return std::uint64_t(get_u32(p)) | std::uint64_t(get_u32(p + 4)) << 32;
}

// A datagram of at least 16 bytes that starts with the magic, and its type
// lies in the stream range 16 to 21.
bool is_stream_datagram(ByteView d);

struct DataEvent {
  std::uint32_t seq = 0, ack = 0, sack = 0;
  Bytes payload;
};
struct AckEvent {
  std::uint32_t ack = 0, sack = 0;
};
struct FinEvent {
  std::uint32_t seq = 0;
};
using InboundSegEvent = std::variant<DataEvent, AckEvent, FinEvent>;

// DATA 25 to 2184 bytes, ACK at least 24, FIN at least 16; anything else
// (other types, other lengths) is none. Direction and stream id are the
// caller's to check.
std::optional<InboundSegEvent> parse_inbound_segment(ByteView d);

// 24 + payload bytes.
Bytes encode_data_packet(std::uint8_t direction, std::uint64_t stream_id, std::uint32_t seq, std::uint32_t ack,
                         std::uint32_t sack, ByteView payload);
// 24 bytes: seq is the sender's next sequence to send.
Bytes encode_ack_packet(std::uint8_t direction, std::uint64_t stream_id, std::uint32_t seq, std::uint32_t ack,
                        std::uint32_t sack);
// 16 bytes: seq is the number of DATA segments sent.
Bytes encode_fin_packet(std::uint8_t direction, std::uint64_t stream_id, std::uint32_t seq);
// 28 bytes, controller to host; no cookie: length 0 and zeros.
Bytes encode_syn_packet(std::uint64_t stream_id, const std::optional<Cookie>& cookie);
// 28 bytes, host to controller.
Bytes encode_syn_answer(std::uint64_t stream_id, std::uint8_t status, const Cookie& cookie);

inline std::uint8_t segment_type(ByteView d) { return d[2]; }
inline std::uint8_t segment_direction(ByteView d) { return d[3]; }
inline std::uint64_t segment_stream_id(ByteView d) { return get_u64(d.data() + 4); }

}  // namespace wevi_zivara::udp_stream
