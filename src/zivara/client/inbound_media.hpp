#pragma once
// The host's media packets into the controller: video frame packets (0x10)
// update the receive statistics, decode still frames to RGBA or hand encoded
// units to the session's frame store, and are answered with a
// `VideoFrameAck`; audio packets (0x13) wait in a short queue for the web
// view. Called by the reader, the media relay lanes and the UDP receive
// path, possibly at the same time; every failure is absorbed here.
//
// Still frames are inflated into exactly the expected size: a stream that
// would give more than width x height x 4 (or x 2 for RGB565) bytes is
// refused without inflating further. Sides are limited to 1..8192.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "proto/wire/bytes.hpp"
#include "proto/wire/video_packet.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara::client {

class WrpZivaraClient;

struct ClientRxArrivalStats {
  rt::MonoTime window_start;
  std::optional<rt::MonoTime> last_arrival;
  double prev_interval_ms = 0;
  double jitter_ms = 0;
  std::uint64_t window_bytes = 0;    // saturating
  std::uint64_t total_bytes = 0;     // every video packet since the session began, saturating
  std::uint16_t recv_rate_kBps = 0;  // kilobytes (1000 bytes) per second
};

// The last whole RGB565 frame, the base of delta frames.
struct Rgb565Reference {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  wevi_proto::wire::Bytes rgb565;
};

inline constexpr std::uint32_t kMaxStillSide = 8192;
inline constexpr std::size_t kMaxQueuedAudioPackets = 18;

void ingest_inbound_video_packet(WrpZivaraClient& client, wevi_proto::wire::ByteView packet);
void ingest_inbound_audio_packet(WrpZivaraClient& client, wevi_proto::wire::ByteView packet);

// Empties the audio queue; returns the packets newer than `last_seq` (all
// when it is 0; newer by signed 32-bit difference) and the new last seq.
std::pair<std::uint32_t, std::vector<std::shared_ptr<const wevi_proto::wire::Bytes>>> drain_audio_packets(
    WrpZivaraClient& client, std::uint32_t last_seq);

// Adds the pending flag bits (taken once) and, when the acknowledgement
// carries neither, the jitter and receive rate of the statistics.
wevi_proto::wire::VideoFrameAck enrich_ack(WrpZivaraClient& client, wevi_proto::wire::VideoFrameAck ack);

// RGB565 (little-endian) to RGBA of `rgba_len` bytes; none unless the input
// is exactly half that long.
std::optional<wevi_proto::wire::Bytes> rgb565_to_rgba(wevi_proto::wire::ByteView rgb565, std::size_t rgba_len);

// Inflates one zlib stream into exactly `expected` bytes; none when the
// stream is damaged, shorter, or longer (nothing past expected + 1 is made).
std::optional<wevi_proto::wire::Bytes> inflate_exact(wevi_proto::wire::ByteView zlib, std::size_t expected);

}  // namespace wevi_zivara::client
