#pragma once
// `LatestZivaraFrameStore`: what the host last showed this controller. It
// keeps the newest decoded still frame and a short queue of encoded access
// units (H.264 or HEVC, Annex B) for the web view's decoder, and answers the
// decoder loop (`encode_next_h264_packet`), the snapshot readers (`latest`,
// arrival rhythm) and the key-frame logic (gap waits, the 180 ms limiter).
//
// One store per session, shared by reference counting; every operation is
// safe from any thread. Each field has its own lock; the only nesting is the
// queue lock followed by the limiter's lock. Watchers of `frame_signal()`
// are woken after every still frame, every queued unit and every reset.
//
// Bounds: at most 96 queued units and 64 MiB of unit bytes (oldest out
// first), 32 arrival intervals. Time (monotonic for gap waits and the
// limiter, wall clock for arrival ages) comes from the injected clock.
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "proto/wire/bytes.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara::client {

using wevi_proto::wire::Bytes;
using wevi_proto::wire::ByteView;
using SharedBytes = std::shared_ptr<const Bytes>;

// One still frame: width x height x 4 bytes of RGBA, rows top to bottom.
struct DecodedZivaraFrame {
  SharedBytes rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seq = 0;
  std::uint16_t frame_extra = 0;  // the header's frame_meta, carried unchanged
};

// One encoded access unit in Annex B form (the name covers HEVC units too).
struct EncodedH264Frame {
  SharedBytes data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seq = 0;
  std::uint16_t frame_extra = 0;
  bool keyframe = false;
  bool hevc = false;
};

// What the decoder loop gets next: empty `packet` when nothing may be handed
// out yet; `request_keyframe` true means the caller should ask the host for
// a key frame (the limiter is already charged).
struct NextH264Packet {
  Bytes packet;
  std::uint32_t seq = 0;
  bool request_keyframe = false;
};

// The same answer with the unit itself instead of its packet: a writer that
// sends `magic_h264_head` and the unit's bytes side by side copies nothing.
struct NextH264Unit {
  std::optional<EncodedH264Frame> unit;  // none when nothing may be handed out
  std::uint32_t seq = 0;
  bool request_keyframe = false;
};

class LatestZivaraFrameStore {
 public:
  static constexpr std::size_t kMaxQueuedUnits = 96;
  static constexpr std::size_t kMaxQueuedBytes = 64u << 20;
  static constexpr std::size_t kMaxIntervals = 32;
  static constexpr std::uint32_t kKeyframeWindow = 32;     // deltas kept after a key frame
  static constexpr std::uint32_t kFreshStartAhead = 65;    // a reader this far ahead starts again
  static constexpr std::size_t kBootstrapChainUnits = 17;  // a chain this long asks for a new key frame
  static constexpr std::chrono::milliseconds kPliInterval{180};
  static constexpr std::chrono::milliseconds kGapWait{10};
  static constexpr std::chrono::milliseconds kGapWaitReassembling{35};
  static constexpr std::chrono::milliseconds kGapWaitLong{160};

  explicit LatestZivaraFrameStore(const rt::Clock& clock = rt::system_clock());
  LatestZivaraFrameStore(const LatestZivaraFrameStore&) = delete;
  LatestZivaraFrameStore& operator=(const LatestZivaraFrameStore&) = delete;

  // Publishes a still frame: the store leaves video mode, its queue empties.
  void store(DecodedZivaraFrame frame);
  // Queues an access unit (parameter sets cached, key frames repaired from
  // the cache, the queue pruned around key frames); units without a picture
  // only update the cache.
  void store_h264(EncodedH264Frame unit);

  std::optional<DecodedZivaraFrame> latest() const;
  std::optional<std::uint32_t> latest_seq() const;
  bool has_h264_frames() const;

  // The web view's next packet after `last_seq`: a decoder packet in video
  // mode, else a still-frame packet (width, height, seq, RGBA) for a new
  // still frame, else empty.
  Bytes encode_live_packet(std::uint32_t last_seq);
  // The newest still frame when it is not `last_seq`, with its pixels shared:
  // a writer that sends `still_head` and the pixels side by side copies
  // nothing (the packet of `encode_live_packet` copies a whole picture).
  std::optional<DecodedZivaraFrame> still_after(std::uint32_t last_seq) const;
  // A still packet's first 12 bytes: width, height, seq (u32 little-endian).
  static constexpr std::size_t kStillHeadBytes = 12;
  static std::array<std::uint8_t, kStillHeadBytes> still_head(const DecodedZivaraFrame& frame);
  NextH264Packet encode_next_h264_packet(std::uint32_t after_seq);
  NextH264Unit next_h264_unit(std::uint32_t after_seq);
  bool has_ready_h264_after(std::uint32_t after_seq) const;
  bool needs_bootstrap_keyframe() const;
  // True when a key-frame request for `seq` may go out now (charges the limiter).
  bool check_pli_rate_limit(std::uint32_t seq);

  void prepare_for_resubscribe(bool expect_video);
  void record_arrival_now();
  void reset_arrival();
  // (age of the newest arrival, 95th percentile of the last gaps), both ms.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> frame_age_and_p95_interval_ms() const;

  // "H264", width, height, seq, flags (bit 0 key frame, bit 1 HEVC), unit.
  static Bytes encode_magic_h264_packet(const EncodedH264Frame& unit);
  // That packet's first 20 bytes, the ones before the unit.
  static constexpr std::size_t kMagicH264HeadBytes = 20;
  static std::array<std::uint8_t, kMagicH264HeadBytes> magic_h264_head(const EncodedH264Frame& unit);

  rt::WatchReceiver<std::uint32_t> frame_signal() const { return frame_signal_.subscribe(); }
  std::uint64_t reset_epoch() const { return reset_epoch_.load(); }
  std::uint32_t delivered_seq() const { return delivered_seq_.load(); }
  void set_reassembling_seq(std::uint32_t seq) { reassembling_seq_.store(seq); }
  void set_long_gap_wait(bool on) { long_gap_wait_.store(on); }
  bool long_gap_wait() const { return long_gap_wait_.load(); }
  // (units, bytes) queued now.
  std::pair<std::size_t, std::size_t> queue_size() const;

 private:
  struct Queued {
    EncodedH264Frame unit;
    rt::MonoTime arrival;
  };
  struct Queue {
    std::deque<Queued> units;
    std::size_t bytes = 0;
    void drop_front();
    void clear();
  };
  struct PliState {
    std::uint32_t last_pli_seq = 0;
    std::optional<rt::MonoTime> last_pli_at;
  };

  void bump();
  void clear_pli_time();

  const rt::Clock& clock_;
  rt::WatchSender<std::uint32_t> frame_signal_;
  std::atomic<std::uint32_t> signal_value_{0};
  rt::SharedGuarded<std::optional<DecodedZivaraFrame>> latest_frame_{"latest_frame"};
  rt::Guarded<Queue> h264_queue_{"h264_queue"};
  rt::Guarded<std::pair<std::optional<Bytes>, std::optional<Bytes>>> h264_params_{"h264_params"};
  rt::Guarded<std::array<std::optional<Bytes>, 3>> hevc_params_{"hevc_params"};  // VPS, SPS, PPS
  std::atomic<std::uint64_t> reset_epoch_{0};
  rt::Guarded<PliState> pli_state_{"pli_state"};
  std::atomic<std::uint64_t> last_arrival_ms_{0};
  rt::Guarded<std::deque<std::uint64_t>> arrival_intervals_ms_{"arrival_intervals_ms"};
  std::atomic<std::uint32_t> delivered_seq_{0};
  std::atomic<std::uint32_t> reassembling_seq_{0};
  std::atomic<bool> h264_mode_{false};
  std::atomic<bool> long_gap_wait_{false};
};

}  // namespace wevi_zivara::client
