#pragma once
// The video fields of a host session: what the controller subscribed to and
// how the session's pump paces and tunes it. The stream requests write them,
// the pump and the packet router read and move them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "zivara/media/video_qos.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/server/backend.hpp"

namespace wevi_zivara::server {

struct VideoState {
  explicit VideoState(bool relayed, rt::MonoTime now)
      : next_frame_due(now),
        last_picture_change_at(now),
        last_input_at(now),
        input_boost_at(now),
        last_stats_at(now),
        qos(VideoQosController::new_for_link(relayed)) {}

  std::optional<std::string> stream_target_id;
  bool prefer_h264 = false;
  bool prefer_hevc = false;
  bool changed_rects = false;  // the controller reads stills sent as their changed rectangles
  std::uint32_t requested_fps = 60;
  std::chrono::microseconds frame_interval{11'000};
  rt::MonoTime next_frame_due;
  std::uint32_t last_sent_frame_seq = 0;  // 0: nothing sent since the (re)subscription
  rt::MonoTime last_picture_change_at;
  rt::MonoTime last_input_at;
  rt::MonoTime input_boost_at;
  rt::MonoTime last_stats_at;
  std::uint32_t idle_fps_cap = 4;
  bool sw_h264_failed = false;
  std::optional<HostCursorShape> last_cursor;
  std::uint32_t last_audio_seq = 0;
  // Fast-path fault detector: bursts of acknowledgements that report loss
  // before any frame was confirmed over UDP suspend the fast path.
  rt::MonoTime fastpath_fault_window_start{};
  std::uint8_t fastpath_fault_count = 0;
  std::uint8_t fastpath_backoff_level = 0;
  std::optional<std::pair<rt::MonoTime, std::uint32_t>> last_fault_ack;
  // An acknowledgement over UDP has confirmed a whole frame.
  bool delivery_confirmed = false;
  VideoQosController qos;
};

// Frame rate rule of a quality change: 1 s below 2 fps, else 1 s / fps.
std::chrono::microseconds quality_frame_interval(std::uint32_t fps);

// The QP bounds and quality scale of the controller's current tier, pushed to
// the target's encoder.
void push_qp_bounds(ZivaraHostBackend& backend, std::string_view target_id, const VideoQosController& qos);

// The controller's input (or a request that changes the picture) makes the
// picture due now and boosts polling.
void note_picture_refresh(VideoState& v, rt::MonoTime now);

// `effective_stream_fps` of the requested rate on this link, without the idle cap.
std::uint32_t link_stream_fps(const VideoState& v, bool link_relayed, bool link_lan);

}  // namespace wevi_zivara::server
