// Per-session video quality control on the host.
//
// Every streaming session owns one VideoQosController. It holds the
// session's quality state (preset tier, frame-rate cap and target, quality
// scale, automatic degradation tier, parity group size) and answers the
// session loop: which frame rate, H.264 bitrate, quantiser bounds and
// maximum height to encode, whether a key frame is due, and whether the next
// frame may be sent. Acknowledgements from the controller, frames handed to
// the socket and slow socket writes move it (rate control: video_rate_control.cpp).
//
// Thread: one session loop uses its controller; no locking. Times are
// monotonic instants passed in by the caller. Every history is a short
// bounded list (2, 8, 16, 20 or 64 entries); every call is O(in-flight list).
// Bit rates are bits per second; counters saturate, sequence numbers don't.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>

#include "proto/wire/video_packet.hpp"
#include "zivara/rt/clock.hpp"

namespace wevi_zivara::server {

using rt::MonoTime;

// The network profile values quality control reads; refreshed from the
// process's active profile on every use unless a test gives its own source.
struct QosProfile {
  std::uint32_t relay_auto_bitrate_kbps = 6000;
  std::uint32_t lan_auto_bitrate_kbps = 20000;
  std::uint32_t wan_p2p_auto_bitrate_kbps = 12000;
  std::uint32_t wan_max_height_px = 1080;  // 0: none
  std::uint32_t wan_max_inflight_kb = 640;
  bool fec_enabled = true;
};
using QosProfileSource = std::function<QosProfile()>;
QosProfile active_qos_profile();

// (QP minimum, QP maximum) for a quality scale; a non-finite scale counts as 1.0.
std::pair<std::uint8_t, std::uint8_t> calc_h264_qp_bounds(float scale);

// The fixed quality scale of a preset tier 1..6 (tier 0: adaptive, none).
std::optional<float> tier_quality_scale(std::uint8_t tier);

struct InFlightFrame {
  MonoTime sent;
  std::uint32_t seq = 0;
  std::uint64_t bytes = 0;
};

class VideoQosController {
 public:
  static VideoQosController new_for_link(bool relayed, QosProfileSource profile = active_qos_profile);
  // Back to the start state for a resubscription; the tier, cap, dynamic
  // setting, `acks_seen` and overrides survive.
  void reset_for_link(bool relayed, MonoTime now);

  // --- settings from the controller
  void apply_quality_preset(std::uint8_t tier, bool height_given, std::uint32_t height, bool bitrate_given,
                            std::uint32_t bitrate_kbps);
  void set_fps_cap(std::uint32_t cap);
  void set_dynamic_fps(bool on);
  // Absent: the tier decides (automatic).
  void set_dynamic_fps(std::optional<bool> on);

  // --- answers to the session loop
  std::uint32_t effective_stream_fps(std::uint32_t requested, bool wan) const;
  std::uint32_t target_h264_bitrate_bps(bool relayed, bool lan, bool hevc) const;
  std::pair<std::uint8_t, std::uint8_t> h264_qp_bounds() const;
  // 0 = no limit. `use_profile`: the link is constrained (relayed or off the LAN).
  std::uint32_t target_max_height(std::uint32_t requested, bool use_profile) const;
  void sync_quality_tier_from_state(MonoTime now);
  void record_stage_timings(std::uint16_t capture_tenths_ms, std::uint16_t encode_tenths_ms);
  std::uint8_t fec_group_size() const;

  // --- rate control (video_rate_control.cpp)
  // A frame was handed to the socket; `counted` false or 0 bytes only ages the lists.
  void record_frame_enqueued(std::uint32_t seq, std::uint64_t bytes, bool counted, MonoTime now);
  void on_ack(const wevi_proto::wire::VideoFrameAck& ack, MonoTime now);
  // `force` (a LAN link) always allows.
  bool can_send(MonoTime now, bool force) const;
  void poll_deferred_pli(MonoTime now);
  void record_socket_flush(std::uint64_t bytes, std::chrono::nanoseconds duration, MonoTime now);

  // The forms the session code calls: the frame's sequence is not used by the
  // flush rule; the second height argument is not used.
  void record_socket_flush(std::uint32_t /*seq*/, std::uint64_t bytes, std::chrono::nanoseconds duration,
                           MonoTime now) {
    record_socket_flush(bytes, duration, now);
  }
  std::uint32_t target_max_height(std::uint32_t cap, bool /*unused*/, bool constrained) const {
    return target_max_height(cap, constrained);
  }

  // Names the session code uses for two fields.
  bool& keyframe_pending() { return keyframe_requested; }
  std::uint8_t tier() const { return quality_tier; }

  // --- state (read and written by the session loop where it says so)
  bool relayed = false;
  std::uint8_t quality_tier = 0;  // 0..6, the preset's variant index
  std::uint8_t auto_tier = 0;     // 0..5
  std::uint32_t fps_cap = 60;
  std::uint32_t fps_target = 60;
  float quality_scale = 1.0f;
  std::uint8_t dynamic_fps = 2;  // 0 off, 1 on, 2 automatic (on in tier 0)
  std::uint32_t stream_width = 1920;
  std::uint32_t stream_height = 1080;
  std::optional<std::uint32_t> height_override;   // 720..2160
  std::optional<std::uint32_t> bitrate_override;  // 100,000..60,000,000
  bool keyframe_requested = true;
  bool video_mode = false;  // the session streams H.264/HEVC, not stills
  bool acks_seen = false;
  std::uint8_t fec_group = 0;  // 0, 4 or 6
  std::uint8_t sticky_tier = 0;
  std::optional<MonoTime> sticky_since;
  std::uint16_t capture_time = 0;  // smoothed, 0.1 ms; 0 = no sample
  std::uint16_t encode_time = 0;
  std::uint16_t flush_time = 0;
  double latency_ms = 25.0;
  double rate_factor = 1.0;  // 0.72..1.0
  std::optional<double> recv_rate_bps;
  double last_rtt_ms = 0;
  std::optional<double> min_rtt;

  // Rate-control statistics (bounded; cleared by reset_for_link).
  std::deque<InFlightFrame> in_flight;  // at most 64
  std::deque<InFlightFrame> late;       // at most 16
  std::deque<MonoTime> send_times;      // at most 16, last second
  std::deque<double> rtt_window;        // last 2
  double prev_avg_rtt = 0;
  double avg_rtt = 0;
  std::deque<std::pair<MonoTime, double>> min_rtt_window;  // at most 20, last 10 s, increasing
  std::deque<double> queue_delays;                         // last 8
  std::optional<MonoTime> last_ack_at;
  std::uint64_t kf_debt = 0;
  MonoTime last_drain{};
  double kf_rate = 0;
  std::uint64_t kf_window = 262144;
  std::optional<MonoTime> last_pli_served;
  std::uint32_t pli_keyframe_seq = 0;
  bool charge_next_frame = false;
  bool pli_deferred = false;
  std::uint32_t deferred_pli_seq = 0;
  std::optional<MonoTime> deferred_since;
  std::optional<MonoTime> last_quality_change;
  std::optional<MonoTime> last_loss_drop;
  bool quality_dropped = false;
  std::uint32_t acks_since_drop = 0;
  bool severe_latched = false;
  bool probe_pending = false;
  std::uint8_t probe_acks = 0;
  std::uint8_t cooldown = 0;
  std::uint8_t high_latency_streak = 0;
  std::uint8_t low_latency_streak = 0;
  std::uint8_t fps_good_streak = 0;
  std::uint8_t fps_bad_streak = 0;
  std::uint8_t backpressure_streak = 0;
  std::uint16_t fec_good_acks = 0;
  std::deque<MonoTime> backpressure_events;  // at most 16, last 60 s

 private:
  QosProfileSource profile_;

  QosProfile profile() const;
  float scale_floor() const;
  std::uint32_t clamped_cap() const;
  bool dynamic_on() const;
  void clear_statistics(MonoTime now);
  void recompute_kf_budget();
  void drain_kf_debt(MonoTime now);
  void serve_pli(MonoTime now);
  void record_pli(std::uint32_t frame_seq, MonoTime now);
  // Frame-rate step of an acknowledgement (dynamic frame rate on).
  void fps_step(double latency, bool probe, std::uint8_t cooldown_before, MonoTime now);
};

}  // namespace wevi_zivara::server
