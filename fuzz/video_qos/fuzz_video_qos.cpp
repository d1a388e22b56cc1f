// Quality control under fuzzer-chosen event sequences with advancing time:
// acknowledgements of any bytes, frames handed to the socket, slow writes,
// deferred key-frame polls, presets and send-gate queries. Nothing crashes,
// and the state stays within its ranges: frame-rate target 1..144, quality
// scale within its floor..2.5, parity group 0, 4 or 6, every list bounded.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "support/fuzz_target.hpp"
#include "zivara/media/video_qos.hpp"

namespace fuzz_video_qos {

using namespace wevi_zivara::server;

namespace {

class Input {
 public:
  Input(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool more() const { return at_ < n_; }
  std::uint8_t u8() { return at_ < n_ ? d_[at_++] : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
  std::uint32_t u32() { return u16() | (std::uint32_t{u16()} << 16); }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t at_ = 0;
};

void check(const VideoQosController& q) {
  if (q.fps_target < 1 || q.fps_target > 144) std::abort();
  if (!(q.quality_scale >= 0.1f && q.quality_scale <= 2.5f)) std::abort();
  if (q.fec_group != 0 && q.fec_group != 4 && q.fec_group != 6) std::abort();
  if (q.auto_tier > 5 || q.quality_tier > 6) std::abort();
  if (q.in_flight.size() > 64 || q.late.size() > 16 || q.send_times.size() > 16 || q.rtt_window.size() > 2 ||
      q.min_rtt_window.size() > 20 || q.queue_delays.size() > 8 || q.backpressure_events.size() > 16)
    std::abort();
  if (!(q.rate_factor >= 0.72 && q.rate_factor <= 1.0)) std::abort();
  if (!std::isfinite(q.latency_ms)) std::abort();
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_video_qos)(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  QosProfile profile;
  profile.wan_max_inflight_kb = in.u16();
  profile.fec_enabled = (in.u8() & 1) != 0;
  auto q = VideoQosController::new_for_link((in.u8() & 1) != 0, [profile] { return profile; });
  q.stream_width = in.u16();
  q.stream_height = in.u16();
  MonoTime now = MonoTime{} + std::chrono::seconds(1000);
  while (in.more()) {
    now += std::chrono::microseconds(in.u16()) * 16;
    switch (in.u8() % 9) {
      case 0: {
        wevi_proto::wire::VideoFrameAck a;
        a.acked_seq = in.u32();
        a.flags = in.u8();
        a.render_delay_ms = in.u16();
        a.rx_rate = in.u16();
        a.jitter_ms = in.u16();
        q.on_ack(a, now);
        break;
      }
      case 1:
        q.record_frame_enqueued(in.u32(), in.u32() * std::uint64_t{in.u8()}, (in.u8() & 1) != 0, now);
        break;
      case 2:
        q.record_socket_flush(in.u32(), std::chrono::microseconds(in.u32()), now);
        break;
      case 3:
        q.poll_deferred_pli(now);
        break;
      case 4: {
        const std::uint8_t tier = in.u8();
        const std::uint8_t flags = in.u8();
        q.apply_quality_preset(tier, flags & 1, in.u32(), flags & 2, in.u32());
        break;
      }
      case 5:
        (void)q.can_send(now, (in.u8() & 1) != 0);
        break;
      case 6:
        q.set_fps_cap(in.u32());
        break;
      case 7:
        q.set_dynamic_fps((in.u8() & 1) != 0);
        break;
      default:
        q.keyframe_requested = false;
        q.video_mode = (in.u8() & 1) != 0;
        (void)q.target_h264_bitrate_bps(in.u8() & 1, in.u8() & 1, in.u8() & 1);
        (void)q.effective_stream_fps(in.u32(), in.u8() & 1);
        break;
    }
    check(q);
  }
  return 0;
}

}  // namespace fuzz_video_qos
