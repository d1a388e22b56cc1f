// The stream requests: they only write the session's video state and the
// encoder settings; the pump sends pictures on its own schedule.
#include <fmt/format.h>

#include "proto/request/host_rules.hpp"
#include "zivara/rt/watch.hpp"
#include "zivara/server/arms.hpp"
#include "zivara/server/arms_common.hpp"

namespace wevi_zivara::server {

namespace {

using namespace wevi_proto::request;
using wevi_proto::event::ActionOk;

// Indexed by the preset's numeric value, so the order must match the enum; set_quality clamps the
// index to 6, the last entry.
constexpr std::string_view kPresetNames[] = {"Auto", "Original", "Ultra", "Balanced", "Smooth", "Low", "UltraLow"};

// A backend without a frame notifier is allowed; then there is nobody to wake.
void wake_frame_waiters(ZivaraHostBackend& b) {
  if (auto* n = b.frame_notify()) n->publish();
}

// Writes the stream's whole state first and pokes the backend last, so a woken capture or frame
// waiter finds the new target, rate and codec choice in place.
RpcOutcome subscribe(const SubscribeStream& r, HostSession& s) {
  auto& b = *s.backend;
  auto& v = s.video;
  const auto fps = applied_stream_fps(r.max_fps);
  v.requested_fps = fps;
  v.frame_interval = frame_interval(fps);
  v.qos.set_fps_cap(fps);
  v.qos.keyframe_pending() = true;
  v.stream_target_id = r.target_id;
  s.arms.input_target_cache = r.target_id;
  const auto codecs = choose_stream_codecs(r.accepted_codecs);
  v.prefer_h264 = codecs.h264;
  v.prefer_hevc = codecs.hevc;
  v.changed_rects = r.changed_rects.value_or(false);
  v.last_sent_frame_seq = 0;
  b.set_h264_fps(r.target_id, fps);
  push_qp_bounds(b, r.target_id, v.qos);
  // The HEVC preference reaches the backend only together with H.264; a client without H.264
  // leaves both backend preferences as they were and requests no encoder keyframe here.
  if (v.prefer_h264) {
    b.set_preferred_stream_hevc(r.target_id, v.prefer_hevc);
    b.set_preferred_stream_h264(r.target_id, true);
    b.request_h264_keyframe(r.target_id);
  }
  b.wake_capture(r.target_id, fps);
  wake_frame_waiters(b);
  b.on_controller_activity(s.session_id, "stream_view", r.target_id);
  auto o = one_reply(ActionOk{"subscribe_stream", fmt::format("streaming {} at up to {} fps", r.target_id, fps)});
  o.resubscribed = true;
  return o;
}

// Clears only the target; rate, codec choice and quality settings stay in the video state.
RpcOutcome unsubscribe(HostSession& s) {
  s.video.stream_target_id.reset();
  s.backend->on_controller_activity(s.session_id, "idle_connected", std::nullopt);
  auto o = one_reply(ActionOk{"unsubscribe_stream", "stopped"});
  o.resubscribed = true;
  return o;
}

RpcOutcome set_quality(const SetStreamQuality& r, HostSession& s) {
  auto& b = *s.backend;
  auto& v = s.video;
  v.qos.set_dynamic_fps(r.dynamic_fps);
  // An absent or zero rate means "keep the current one": cap, interval and encoder rate are then
  // untouched while the preset below still applies.
  if (r.max_fps && *r.max_fps != 0) {
    v.requested_fps = *r.max_fps;
    v.qos.set_fps_cap(*r.max_fps);
    // requested_fps keeps what the controller asked for, while the interval and the encoder get
    // the rate this link allows.
    const auto rate = link_stream_fps(v, s.link_relayed, s.link_lan);
    v.frame_interval = quality_frame_interval(rate);
    b.set_h264_fps(r.target_id, rate);
  }
  const auto tier = static_cast<std::uint8_t>(r.preset);
  v.qos.apply_quality_preset(tier, r.max_height_px.has_value(), r.max_height_px.value_or(0), r.bitrate_kbps.has_value(),
                             r.bitrate_kbps.value_or(0));
  push_qp_bounds(b, r.target_id, v.qos);
  // The flag is read, not cleared, so it stays set for whoever else looks at it.
  if (v.qos.keyframe_pending()) b.request_h264_keyframe(r.target_id);
  return one_reply(ActionOk{"set_stream_quality", std::string(kPresetNames[std::min<std::size_t>(tier, 6)])});
}

}  // namespace

// Rates 0 and 1 both give one second, which also keeps the division away from zero. The result is
// cut to whole microseconds: 60 fps gives 16666, 30 fps gives 33333.
std::chrono::microseconds quality_frame_interval(std::uint32_t fps) {
  if (fps < 2) return std::chrono::seconds(1);
  return std::chrono::microseconds(1'000'000 / fps);
}

// The scale fixed for the current tier wins; a tier without one falls back to the controller's own
// quality_scale.
void push_qp_bounds(ZivaraHostBackend& backend, std::string_view target_id, const VideoQosController& qos) {
  const auto [qp_min, qp_max] = qos.h264_qp_bounds();
  const float scale = tier_quality_scale(qos.tier()).value_or(qos.quality_scale);
  backend.set_h264_quality_bounds(target_id, qp_min, qp_max, scale);
}

// Setting next_frame_due to the present makes the next picture due at once instead of after the
// running interval.
void note_picture_refresh(VideoState& v, rt::MonoTime now) {
  v.last_input_at = now;
  v.last_picture_change_at = now;
  v.input_boost_at = now;
  v.next_frame_due = now;
}

// Only a direct LAN link counts as fast: a relayed link, or a direct one outside the LAN, passes
// true as the last argument.
std::uint32_t link_stream_fps(const VideoState& v, bool link_relayed, bool link_lan) {
  return v.qos.effective_stream_fps(v.requested_fps, link_relayed || !link_lan);
}

// Answers none when the request is not one of the stream requests, which is different from an
// error reply.
ArmResult handle_stream_rpc(const wevi_proto::WrpRpcRequest& req, HostSession& s) {
  if (auto* r = req.get<SubscribeStream>()) co_return subscribe(*r, s);
  if (req.get<UnsubscribeStream>()) co_return unsubscribe(s);
  if (auto* r = req.get<SetStreamQuality>()) co_return set_quality(*r, s);
  co_return std::nullopt;
}

}  // namespace wevi_zivara::server
