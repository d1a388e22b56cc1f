#include "zivara/server/video_pump.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include <asio/post.hpp>

#include "proto/wire/video_packet.hpp"
#include "zivara/rt/blocking.hpp"
#include "zivara/server/clipboard_watch.hpp"

namespace wevi_zivara::server {

namespace {

using namespace std::chrono_literals;
using wevi_proto::wire::VideoFrameCodec;

std::uint16_t tenths_ms_since(std::chrono::steady_clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<std::uint16_t>(std::min<std::int64_t>(us.count() / 100, 0xFFFF));
}

void put_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A frame with fewer pixel bytes than its size needs counts as no frame.
bool usable(const HostRgbaFrame& f) { return f.pixels && is_valid_rgba_frame(*f.pixels, f.width, f.height); }

}  // namespace

struct EncodeJobResult {
  enum class Kind { no_frame, rgb565, still } kind = Kind::no_frame;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t seq = 0;
  std::uint64_t picture_id = 0;
  SharedBytes pixels;  // the frame's, for a still: the controller holds them once it is sent
  std::uint16_t capture = 0;
  std::uint16_t encode = 0;
  bool skipped = false;
  std::vector<std::uint8_t> packet;
  std::optional<WanStillState> reference;
  bool keyframe_was_pending = false;
};

// Where a job leaves its result and whom it wakes. The pump drops the wake
// (under the mutex) when it lets the job go, so a job that ends later never
// touches the session's wake, or its context, once that may be gone.
struct EncodeJobSlot {
  std::mutex mutex;
  std::optional<EncodeJobResult> result;
  std::shared_ptr<Wake> wake;
};

VideoPump::VideoPump(HostSession& session, std::shared_ptr<SenderLink> link, std::shared_ptr<Wake> wake)
    : s_(session),
      link_(std::move(link)),
      wake_(std::move(wake)),
      hub_(SharedStreamHub::for_backend(session.backend)),
      guard_(session.session_id, hub_) {}

VideoPump::~VideoPump() { abort_job(); }

void VideoPump::abort_job() {
  if (!job_) return;
  {
    std::lock_guard lock(job_->mutex);
    job_->wake.reset();
  }
  job_.reset();
}

bool VideoPump::queue_packet(std::vector<std::uint8_t> bytes) {
  if (!link_->queue(CtrlPacket{std::move(bytes)})) link_ended_ = true;
  return !link_ended_;
}

bool VideoPump::offer_video(std::uint32_t seq, std::vector<std::uint8_t> packet, std::uint32_t bitrate,
                            std::uint8_t fec) {
  return offer_video(seq, std::make_shared<const std::vector<std::uint8_t>>(std::move(packet)), bitrate, fec);
}

bool VideoPump::offer_video(std::uint32_t seq, std::shared_ptr<const std::vector<std::uint8_t>> packet,
                            std::uint32_t bitrate, std::uint8_t fec) {
  const auto size = packet->size();
  ServerVideoOutbound item{seq, std::move(packet), bitrate, fec};
  if (!link_->video.push(std::move(item))) {
    if (link_->video.closed()) link_ended_ = true;
    return false;
  }
  s_.video.qos.record_frame_enqueued(seq, size, true, now());
  s_.video.last_sent_frame_seq = seq;
  return true;
}

std::vector<std::uint8_t> VideoPump::take_raw_packet_buffer() {
  auto last = std::exchange(raw_packet_, nullptr);
  if (!last || last.use_count() != 1) return {};
  std::atomic_thread_fence(std::memory_order_acquire);  // after the last holder let go
  return std::move(*last);
}

std::uint32_t VideoPump::clamped_bitrate() const {
  const auto bps = s_.video.qos.target_h264_bitrate_bps(s_.link_relayed, s_.link_lan, s_.video.prefer_hevc);
  if (bps < 500'000) return 500'000;
  return std::min<std::uint32_t>(bps / 1000 * 1000, 60'000'000);
}

void VideoPump::reset_subscription(bool fresh) {
  auto& v = s_.video;
  const auto t = now();
  abort_job();
  v.last_sent_frame_seq = 0;
  rgb565_reference_.reset();
  sent_picture_.reset();
  v.sw_h264_failed = false;
  v.last_cursor.reset();
  v.next_frame_due = v.last_picture_change_at = v.last_input_at = t;
  v.idle_fps_cap = 4;
  v.qos.reset_for_link(s_.link_relayed, t);
  v.qos.keyframe_pending() = true;
  const auto fps = std::clamp<std::uint32_t>(v.requested_fps, 1, 144);
  v.qos.set_fps_cap(fps);
  if (!v.stream_target_id) {
    leave_hub();
  } else if (fresh) {
    in_hub_ = true;
    hub_->reset_subscriber_for_resubscribe(*s_.backend, s_.session_id, *v.stream_target_id, v.requested_fps);
  }
}

void VideoPump::leave_hub() {
  if (std::exchange(in_hub_, false)) hub_->remove_session(s_.session_id);
}

void VideoPump::send_stats(bool idle) {
  const auto& q = s_.video.qos;
  std::vector<std::uint8_t> p(12, 0);
  p[0] = 0x12;
  const std::uint8_t base = s_.link_relayed ? 1 : 0;
  const bool degraded = q.quality_tier == 0 && (q.auto_tier > base || q.quality_dropped || q.quality_scale < 0.85f);
  p[1] = static_cast<std::uint8_t>((q.fec_group_size() >= 2 ? 1 : 0) | (degraded ? 2 : 0) | (idle ? 4 : 0));
  p[2] = q.auto_tier;
  p[3] = q.fec_group;
  put_u16(p, 4, q.capture_time);
  put_u16(p, 6, q.encode_time);
  put_u16(p, 8, q.flush_time);
  std::uint64_t bytes = 0;
  for (const auto& f : q.in_flight) bytes += f.bytes;
  put_u16(p, 10, static_cast<std::uint16_t>(std::min<std::uint64_t>((bytes + 1023) / 1024, 0xFFFF)));
  queue_packet(std::move(p));
}

bool VideoPump::encoded_path(const std::string& target, std::uint32_t fps, bool idle, bool& sent, bool& native_ring) {
  auto& v = s_.video;
  auto& b = *s_.backend;
  const auto [qp_min, qp_max] = v.qos.h264_qp_bounds();
  const float scale = tier_quality_scale(v.qos.tier()).value_or(v.qos.quality_scale);
  SubscriberStreamSettings params{fps, scale, 0, 0, qp_min, qp_max, false, false, idle};
  const bool wanted = v.prefer_h264 || v.prefer_hevc;
  if (!wanted || job_) {
    in_hub_ = true;
    hub_->sync_subscriber(b, s_.session_id, target, params, false);
    return true;
  }
  native_ring = b.has_native_h264_ring(target);
  const auto bitrate = clamped_bitrate();
  const auto max_height = v.qos.target_max_height(0, constrained());
  for (int i = 0; i < 4 && video_room() && v.qos.can_send(now(), force_send()); ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto unit = b.latest_video_frame(target, v.last_sent_frame_seq);
    if (!unit || !unit->data || unit->data->empty()) break;
    if (!unit->key_frame && v.last_sent_frame_seq == 0) {
      // A delta unit means nothing without the keyframe before it.
      b.request_h264_keyframe(target);
      b.wake_capture(target, fps);
      break;
    }
    v.qos.record_stage_timings(tenths_ms_since(start), 12);
    if (unit->width && unit->height) {
      v.qos.stream_width = unit->width;
      v.qos.stream_height = unit->height;
    }
    v.last_picture_change_at = now();
    if (unit->key_frame) v.qos.keyframe_pending() = false;
    wevi_proto::wire::VideoFrameHeader h;
    h.codec = wevi_proto::wire::codec_from_wire_byte(unit->codec).value_or(VideoFrameCodec::H264AnnexB);
    h.keyframe = unit->key_frame;
    h.frame_meta = unit->frame_tag;
    h.width = unit->width;
    h.height = unit->height;
    h.seq = unit->frame_seq;
    if (!offer_video(unit->frame_seq, h.encode_with_payload(*unit->data), bitrate, v.qos.fec_group_size())) break;
    sent = true;
  }
  params.bitrate_bps = bitrate;
  params.max_height = max_height;
  params.accepts_h264 = v.prefer_h264;
  params.accepts_hevc = v.prefer_hevc;
  in_hub_ = true;
  hub_->sync_subscriber(b, s_.session_id, target, params, v.qos.keyframe_pending());
  return true;
}

std::optional<VideoPump::SentPicture> VideoPump::rect_base(bool keyframe) const {
  if (!s_.video.changed_rects || keyframe || s_.video.last_sent_frame_seq == 0) return std::nullopt;
  return sent_picture_;
}

std::vector<std::uint8_t> VideoPump::rect_packet(ZivaraHostBackend& backend, const std::string& target,
                                                 const HostRgbaFrame& frame, const SentPicture& base, bool compress,
                                                 bool& unchanged) {
  unchanged = false;
  if (frame.width != base.width || frame.height != base.height || !base.pixels) return {};
  if (frame.pixels == base.pixels) {
    unchanged = true;
    return {};
  }
  // Only where the backend saw a change (everywhere when it cannot tell), and there only the
  // tiles that differ: a window that repaints itself whole, a video, keeps most of its pixels.
  std::vector<PixelRect> damaged{{0, 0, frame.width, frame.height}};
  if (frame.picture_id != 0 && base.id != 0)
    if (auto known = backend.changed_rects(target, base.id, frame.picture_id)) damaged = std::move(*known);
  const auto changed = differing_tiles(*base.pixels, *frame.pixels, frame.width, frame.height, damaged);
  unchanged = changed.empty();
  return encode_rect_update_packet(*frame.pixels, frame.width, frame.height, frame.frame_seq, frame.frame_tag, base.seq,
                                   changed, compress);
}

void VideoPump::still_path(const std::string& target) {
  auto& v = s_.video;
  auto& b = *s_.backend;
  const auto t = now();
  const bool keyframe = v.qos.keyframe_pending();
  const bool first = v.last_sent_frame_seq == 0;
  if (!first && !keyframe && t < v.next_frame_due) return;
  if (!v.qos.can_send(t, force_send())) return;
  const auto seq = b.latest_frame_seq(target);
  if (!seq || (*seq == v.last_sent_frame_seq && !keyframe)) return;
  if (*seq != v.last_sent_frame_seq) v.last_picture_change_at = t;
  v.next_frame_due = std::max(v.next_frame_due + v.frame_interval, t);
  v.qos.keyframe_pending() = false;
  const auto base = rect_base(keyframe);

  const bool loopback = s_.peer_ip && s_.peer_ip->is_loopback();
  if (s_.link_relayed || !loopback) {
    const bool wan = constrained();
    const auto short_side = v.qos.target_max_height(0, constrained());
    std::optional<WanStillState> reference;
    if (!first && !keyframe) reference = std::move(rgb565_reference_);
    rgb565_reference_.reset();
    auto slot = std::make_shared<EncodeJobSlot>();
    slot->wake = wake_;
    job_ = slot;
    asio::post(rt::default_blocking_pool().executor(), [slot, backend = s_.backend, target, wan, short_side, keyframe,
                                                        base, reference = std::move(reference)]() mutable {
      EncodeJobResult r;
      r.keyframe_was_pending = keyframe;
      const auto start = std::chrono::steady_clock::now();
      auto frame = backend->latest_rgba_frame(target);
      if (!frame || !usable(*frame)) {
        r.reference = std::move(reference);
      } else {
        r.capture = tenths_ms_since(start);
        const auto enc = std::chrono::steady_clock::now();
        r.width = frame->width;
        r.height = frame->height;
        r.seq = frame->frame_seq;
        r.picture_id = frame->picture_id;
        if (wan) {
          auto p = encode_wan_rgb565_packet_quantized(*frame->pixels, frame->width, frame->height, frame->frame_seq,
                                                      frame->frame_tag, short_side, std::move(reference));
          r.kind = EncodeJobResult::Kind::rgb565;
          r.skipped = p.unchanged || !p.packet;
          if (p.packet) r.packet = std::move(*p.packet);
          r.reference = std::move(p.state);
        } else {
          r.kind = EncodeJobResult::Kind::still;
          r.pixels = frame->pixels;
          if (base) r.packet = rect_packet(*backend, target, *frame, *base, true, r.skipped);
          if (r.packet.empty() && !r.skipped)
            r.packet = encode_video_frame_packet(*frame->pixels, frame->width, frame->height, frame->frame_seq,
                                                 frame->frame_tag, 0);
        }
        r.encode = tenths_ms_since(enc);
      }
      backend.reset();
      std::lock_guard lock(slot->mutex);
      slot->result = std::move(r);
      if (slot->wake) slot->wake->notify();
    });
    return;
  }

  const auto start = std::chrono::steady_clock::now();
  auto frame = b.latest_rgba_frame(target);
  if (!frame || !usable(*frame)) return;
  const auto capture = tenths_ms_since(start);
  const auto enc = std::chrono::steady_clock::now();
  bool unchanged = false;
  if (base) {
    // A small change: its rectangles, a copy of a few rows rather than of the whole picture.
    auto packet = rect_packet(b, target, *frame, *base, false, unchanged);
    if (unchanged) {  // the picture the controller holds
      v.qos.record_frame_enqueued(frame->frame_seq, 0, false, now());
      v.last_sent_frame_seq = frame->frame_seq;
      return;
    }
    if (!packet.empty()) {
      v.qos.record_stage_timings(capture, tenths_ms_since(enc));
      if (offer_video(frame->frame_seq, std::move(packet), 0, v.qos.fec_group_size()))
        sent_picture_ = SentPicture{frame->frame_seq, frame->picture_id, frame->width, frame->height, frame->pixels};
      return;
    }
  }
  wevi_proto::wire::VideoFrameHeader h;
  h.codec = VideoFrameCodec::RawRgba;
  h.keyframe = true;
  h.frame_meta = frame->frame_tag;
  h.width = frame->width;
  h.height = frame->height;
  h.seq = frame->frame_seq;
  const std::size_t n = std::size_t{frame->width} * frame->height * 4;
  raw_packet_ = std::make_shared<std::vector<std::uint8_t>>(
      h.encode_with_payload(std::span<const std::uint8_t>(frame->pixels->data(), n), take_raw_packet_buffer()));
  v.qos.record_stage_timings(capture, tenths_ms_since(enc));
  if (offer_video(frame->frame_seq, raw_packet_, 0, v.qos.fec_group_size()))
    sent_picture_ = SentPicture{frame->frame_seq, frame->picture_id, frame->width, frame->height, frame->pixels};
}

void VideoPump::finish_job() {
  std::optional<EncodeJobResult> r;
  {
    std::lock_guard lock(job_->mutex);
    r = std::move(job_->result);
  }
  if (!r) return;
  abort_job();  // done: the job has nothing more to wake
  auto& v = s_.video;
  if (r->kind == EncodeJobResult::Kind::no_frame) {
    rgb565_reference_ = std::move(r->reference);
    if (r->keyframe_was_pending) v.qos.keyframe_pending() = true;
    return;
  }
  if (r->kind == EncodeJobResult::Kind::rgb565) {
    rgb565_reference_ = std::move(r->reference);
    sent_picture_.reset();  // the controller holds an RGB565 picture: no base for rectangles
  }
  if (r->width && r->height) {
    v.qos.stream_width = r->width;
    v.qos.stream_height = r->height;
  }
  v.qos.record_stage_timings(r->capture, r->encode);
  if (r->skipped) {  // the picture the controller holds
    v.qos.record_frame_enqueued(r->seq, 0, false, now());
    v.last_sent_frame_seq = r->seq;
    return;
  }
  v.last_picture_change_at = now();
  if (r->packet.empty()) return;
  const auto bitrate = v.qos.target_h264_bitrate_bps(s_.link_relayed, s_.link_lan, v.prefer_hevc);
  const auto fec = active_qos_profile().fec_enabled ? v.qos.fec_group_size() : std::uint8_t{0};
  if (offer_video(r->seq, std::move(r->packet), bitrate, fec) && r->kind == EncodeJobResult::Kind::still)
    sent_picture_ = SentPicture{r->seq, r->picture_id, r->width, r->height, std::move(r->pixels)};
}

bool VideoPump::pass() {
  auto& v = s_.video;
  auto& b = *s_.backend;
  if (job_) finish_job();
  while (auto f = link_->flush.try_pop()) v.qos.record_socket_flush(f->frame_seq, f->bytes, f->duration, now());
  if (!v.stream_target_id) {
    abort_job();
    rgb565_reference_.reset();
    sent_picture_.reset();
    raw_packet_.reset();
    leave_hub();
    return !link_ended_;
  }
  const std::string target = *v.stream_target_id;
  const auto t = now();

  if (auto cursor = b.latest_cursor_shape(target); cursor && cursor != v.last_cursor) {
    std::vector<std::uint8_t> p(7);
    p[0] = 0x08;
    p[1] = cursor->shape_kind;
    p[2] = cursor->visible ? 1 : 0;
    put_u16(p, 3, cursor->hotspot_x);
    put_u16(p, 5, cursor->hotspot_y);
    v.last_cursor = cursor;
    if (!queue_packet(std::move(p))) return false;
  }
  for (int i = 0; i < 6; ++i) {
    auto a = b.next_audio_frame(target, v.last_audio_seq);
    if (!a) break;
    v.last_audio_seq = a->seq;
    if (!link_->queue(CtrlAudio{a->seq, std::move(a->data)})) return false;
  }
  maybe_poll_clipboard(s_);
  v.qos.poll_deferred_pli(t);

  const auto fps = std::clamp<std::uint32_t>(v.requested_fps, 1, 144);
  v.qos.set_fps_cap(fps);
  const auto rate = v.qos.effective_stream_fps(fps, constrained());
  const bool idle = t - v.last_picture_change_at >= kIdleAfter && t - v.last_input_at >= kIdleAfter;
  const auto still_rate = idle ? std::min(rate, v.idle_fps_cap) : rate;
  v.frame_interval = quality_frame_interval(still_rate);

  if (t - v.last_stats_at >= kStatsInterval) {
    v.last_stats_at = t;
    send_stats(idle);
    if (link_ended_) return false;
  }
  v.sw_h264_failed = v.sw_h264_failed || hub_->is_sw_h264_failed(target);
  v.qos.video_mode = (v.prefer_h264 || v.prefer_hevc) && !v.sw_h264_failed;

  bool sent = false, native_ring = false;
  encoded_path(target, rate, idle, sent, native_ring);
  const bool wanted = v.prefer_h264 || v.prefer_hevc;
  if ((!wanted || !native_ring) && !sent && !job_ && video_room()) still_path(target);
  return !link_ended_;
}

void VideoPump::on_ack(std::span<const std::uint8_t> packet, bool over_udp) {
  auto ack = wevi_proto::wire::VideoFrameAck::decode(packet);
  if (!ack) return;
  auto& v = s_.video;
  if (over_udp && ack->acked_seq != 0 && (ack->flags & 1) == 0) v.delivery_confirmed = true;
  count_fastpath_fault(ack->acked_seq, ack->flags);
  v.qos.on_ack(*ack, now());
}

void VideoPump::count_fastpath_fault(std::uint32_t frame_id, std::uint8_t flags) {
  auto& v = s_.video;
  // A session whose UDP peer was known from the start never backs off.
  if (s_.udp_peer_preconfirmed || v.delivery_confirmed || (flags & 3) != 3) return;
  const auto t = now();
  if (v.last_fault_ack) {
    const auto [at, id] = *v.last_fault_ack;
    if (t - at < kFaultSpacing || (frame_id != 0 && frame_id == id)) return;
  }
  v.last_fault_ack = std::pair{t, frame_id};
  if (t - v.fastpath_fault_window_start < kFaultWindow) {
    if (v.fastpath_fault_count < 255) ++v.fastpath_fault_count;
  } else {
    v.fastpath_fault_window_start = t;
    v.fastpath_fault_count = 1;
  }
  if (v.fastpath_fault_count < kFaultsPerSuspension) return;
  v.fastpath_fault_count = 0;
  if (v.fastpath_backoff_level < 255) ++v.fastpath_backoff_level;
  const std::chrono::seconds hold = v.fastpath_backoff_level == 1   ? std::chrono::seconds(12)
                                    : v.fastpath_backoff_level == 2 ? std::chrono::seconds(35)
                                                                    : std::chrono::seconds(90);
  if (!link_->queue(CtrlSuspendFastPath{hold})) link_ended_ = true;
}

std::chrono::nanoseconds VideoPump::timer() const {
  const auto& v = s_.video;
  if (!v.stream_target_id) return 80ms;
  const auto t = now();
  const bool recent_input = t - v.input_boost_at < 320ms;
  if (v.qos.can_send(t, force_send()) && video_room()) {
    if (v.prefer_h264 || v.prefer_hevc) {
      if (recent_input) return 800us;
      const bool picture_recent = t - v.last_picture_change_at < kIdleAfter;
      if (picture_recent) return 1200us;
      if (t - v.last_input_at >= kIdleAfter) return 8ms;
      return 1200us;
    }
    if (job_) return std::chrono::nanoseconds(std::clamp<std::chrono::nanoseconds>(v.frame_interval, 4ms, 12ms));
    if (v.next_frame_due > t) return v.next_frame_due - t;
    // A backend that signals its frames wakes the loop when one comes; without
    // that signal a due frame that has not come yet is polled for.
    if (s_.backend->frame_notify() != nullptr) return kFrameSignalWait;
    return std::clamp<std::chrono::nanoseconds>(v.frame_interval / 4, 1ms, 4ms);
  }
  if (recent_input) return 2ms;
  return std::clamp<std::chrono::nanoseconds>(v.frame_interval, 4ms, 12ms);
}

}  // namespace wevi_zivara::server
