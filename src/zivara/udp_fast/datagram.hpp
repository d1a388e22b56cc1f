#pragma once
// The fast-path datagram: the 20-byte clear header ("WV", type, channel,
// connection id, counter), the ChaCha20-Poly1305 sealing with that header as
// associated data, the replay window of the receiving side, the per-session
// key, and the small payload records (ping, NACK, fragment, parity).
//
// One `WrpUdpCipher` serves every task of a session at once: the send
// counter is one atomic value, and each seal or open borrows one of a few
// cipher contexts made up front (never one context on two threads, nothing
// allocated per datagram).
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zivara/e2ee/aead.hpp"

namespace wevi_zivara::udp_fast {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::array<std::uint8_t, 2> kMagic{'W', 'V'};
inline constexpr std::size_t kHeaderBytes = 20;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kSealOverhead = kHeaderBytes + kTagBytes;  // 36

inline constexpr std::uint8_t kChannelController = 0;
inline constexpr std::uint8_t kChannelHost = 1;

// The one table of datagram types that start with "WV".
enum DatagramType : std::uint8_t {
  kTypePing = 1,
  kTypeEcho = 2,
  kTypeControl = 3,
  kTypeVideoData = 4,
  kTypeRelayBind = 5,
  kTypeReserved = 6,
  kTypeParity = 7,
  kTypeNack = 8,
  kTypeVideoRtx = 9,
  kTypeEchoProbe = 10,
  kTypeEchoProbeAnswer = 11,
  kTypeAudio = 12,
  kTypeStreamFirst = 16,
  kTypeStreamLast = 20,
  kTypePunch = 21,
};

inline constexpr std::size_t kFragmentBytes = 1120;
inline constexpr std::size_t kMaxFragments = 1024;
inline constexpr std::size_t kFragmentRecordHeader = 8;
inline constexpr std::size_t kParityRecordHeader = 12;
inline constexpr std::size_t kMaxNackIndices = 8;

// Little-endian helpers shared by the records of this module.
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Counters accepted once each, within the 512 most recent values.
class ReplayWindow {
 public:
  enum class Verdict : std::uint8_t { AcceptedNewest, AcceptedLate, Rejected };
  Verdict check_and_accept_detailed(std::uint64_t counter);

 private:
  bool seen_bit(unsigned i) const { return (seen_[i / 64] >> (i % 64)) & 1U; }
  void set_bit(unsigned i) { seen_[i / 64] |= std::uint64_t{1} << (i % 64); }
  void shift_up(std::uint64_t d);

  std::uint64_t highest_ = 0;
  std::array<std::uint64_t, 8> seen_{};  // bit i: counter highest - i accepted
  bool started_ = false;
};

struct OpenedDatagram {
  std::span<std::uint8_t> plaintext;  // inside the caller's buffer
  std::uint64_t counter = 0;
  std::uint8_t type = 0;
  bool fresh = false;  // newest counter so far (else accepted late)
};

class WrpUdpCipher {
 public:
  // "failed to init ChaCha20-Poly1305 UDP key" when a context cannot be set up.
  static std::expected<std::shared_ptr<WrpUdpCipher>, std::string> create(const Key32& key);

  std::uint64_t connection_id() const { return get_u64(conn_id_.data()); }
  std::span<const std::uint8_t, 8> connection_id_bytes() const { return conn_id_; }

  // The whole datagram (36 + plaintext bytes). Safe from several tasks at once.
  std::expected<Bytes, std::string> seal_datagram(std::uint8_t type, std::uint8_t channel, ByteView plaintext);
  // The same into `out` (at least 36 + plaintext bytes; `plaintext` may not
  // overlap it); returns the datagram's length. Allocates nothing.
  std::expected<std::size_t, std::string> seal_into(std::uint8_t type, std::uint8_t channel, ByteView plaintext,
                                                    std::span<std::uint8_t> out);

  // None for any fault, with no reason: short, wrong magic, channel or
  // connection id, bad tag (the bytes are then zeroed), replayed or too old.
  // The tag is checked before the replay window, so forgeries never move it.
  std::optional<OpenedDatagram> open_datagram_in_place_detailed(std::uint8_t expected_channel,
                                                                std::span<std::uint8_t> datagram);

  // For tests of counter exhaustion: the next counter to be used.
  void set_next_counter_for_test(std::uint64_t c) { send_counter_.store(c); }

 private:
  struct Slot {
    std::atomic_flag busy;
    std::optional<e2ee::ChaCha20Poly1305> aead;
  };
  static constexpr std::size_t kSlots = 8;

  WrpUdpCipher() = default;
  Slot& acquire();
  static void release(Slot& s) { s.busy.clear(std::memory_order_release); }

  std::array<std::uint8_t, 8> conn_id_{};
  std::atomic<std::uint64_t> send_counter_{1};
  std::array<Slot, kSlots> slots_;
  std::mutex replay_mutex_;
  ReplayWindow replay_;
};

// The nonce of a datagram header: channel, connection id bytes 0..2, counter.
e2ee::Nonce datagram_nonce(std::span<const std::uint8_t> header);

struct UdpSessionKey {
  Key32 key{};
  std::uint64_t connection_id = 0;  // bytes 0..7, little-endian
  std::string key_hex;              // 64 lower-case hex digits
};
// A record from the key bytes as they stand.
UdpSessionKey udp_session_key_from(const Key32& key);
// All 32 bytes from the system's secure random source.
UdpSessionKey generate_udp_session_key();

// NACK (type 8, channel 0) for the first 8 indices; "empty NACK index list".
std::expected<Bytes, std::string> seal_client_video_nack(WrpUdpCipher& cipher, std::uint32_t frame_id,
                                                         std::span<const std::uint16_t> indices);
struct VideoNack {
  std::uint32_t frame_id = 0;
  std::vector<std::uint16_t> indices;  // 1 to 8, in payload order
  bool operator==(const VideoNack&) const = default;
};
std::optional<VideoNack> decode_video_nack_payload(ByteView payload);

// Fragment record: frame id, index, count, bytes.
struct FragmentView {
  std::uint32_t frame_id = 0;
  std::uint16_t index = 0;
  std::uint16_t count = 0;
  ByteView bytes;
};
// Writes the 8-byte record header and the bytes into `out` (8 + bytes size).
void write_fragment_record(std::uint8_t* out, std::uint32_t frame_id, std::uint16_t index, std::uint16_t count,
                           ByteView bytes);
// The fragment bytes of index i of a frame of length `frame_len`.
inline std::size_t fragment_offset(std::size_t i) { return i * kFragmentBytes; }
inline std::size_t fragment_length(std::size_t frame_len, std::size_t i) {
  const std::size_t start = i * kFragmentBytes;
  return frame_len > start ? std::min(kFragmentBytes, frame_len - start) : 0;
}
inline std::size_t fragment_count_of(std::size_t frame_len) {
  return (frame_len + kFragmentBytes - 1) / kFragmentBytes;
}

}  // namespace wevi_zivara::udp_fast
