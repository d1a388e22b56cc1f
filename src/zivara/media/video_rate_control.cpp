// Rate control from acknowledgements: round-trip and queueing delay, the
// latency estimate, quality-scale and frame-rate steps, the send gate,
// key-frame pacing for picture-loss requests and socket back-pressure.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "proto/diag/diag.hpp"
#include "zivara/media/video_qos.hpp"

namespace wevi_zivara::server {

namespace {

using namespace std::chrono_literals;
using wevi_proto::wire::VideoFrameAck;

constexpr std::uint8_t kAckPli = 0x01;
constexpr std::uint8_t kAckLoss = 0x02;
constexpr std::uint8_t kAckLossHint = 0x04;

double ms_between(MonoTime from, MonoTime to) {
  if (to <= from) return 0;
  return std::chrono::duration<double, std::milli>(to - from).count();
}

bool older_than(MonoTime t, MonoTime now, std::chrono::nanoseconds age) { return now > t && now - t >= age; }

// Serial-number order: sequence numbers wrap.
bool seq_before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

std::uint8_t bump(std::uint8_t v) { return v == 255 ? v : static_cast<std::uint8_t>(v + 1); }

template <typename T>
void push_bounded(std::deque<T>& d, T v, std::size_t bound) {
  while (d.size() >= bound) d.pop_front();
  d.push_back(std::move(v));
}

// Least-squares slope of the samples against their index.
double slope_of(const std::deque<double>& ys) {
  const double n = static_cast<double>(ys.size());
  double mean = 0;
  for (double y : ys) mean += y;
  mean /= n;
  const double xc = (n - 1) / 2;
  double num = 0, den = 0;
  for (std::size_t i = 0; i < ys.size(); ++i) {
    const double x = static_cast<double>(i) - xc;
    num += x * (ys[i] - mean);
    den += x * x;
  }
  return den > 0 ? num / den : 0;
}

}  // namespace

void VideoQosController::recompute_kf_budget() {
  const double bps = target_h264_bitrate_bps(relayed, !relayed, false);
  kf_rate = std::clamp(bps / 8.0 * 0.35, 98'304.0, 3'145'728.0);
  kf_window = std::max<std::uint64_t>(static_cast<std::uint64_t>(kf_rate), 262'144);
}

void VideoQosController::drain_kf_debt(MonoTime now) {
  const double drained = kf_rate * ms_between(last_drain, now) / 1000.0;
  kf_debt = drained >= static_cast<double>(kf_debt) ? 0 : kf_debt - static_cast<std::uint64_t>(drained);
  last_drain = now;
}

void VideoQosController::serve_pli(MonoTime now) {
  last_pli_served = now;
  charge_next_frame = true;
  pli_deferred = false;
  deferred_since.reset();
  keyframe_requested = true;
}

void VideoQosController::record_pli(std::uint32_t frame_seq, MonoTime now) {
  if (!pli_deferred || seq_before(deferred_pli_seq, frame_seq)) {
    deferred_since = now;
    deferred_pli_seq = frame_seq;
  }
  pli_deferred = true;
}

void VideoQosController::record_frame_enqueued(std::uint32_t seq, std::uint64_t bytes, bool counted, MonoTime now) {
  while (!send_times.empty() && older_than(send_times.front(), now, 1s)) send_times.pop_front();
  while (!late.empty() && older_than(late.front().sent, now, 600ms)) late.pop_front();
  if (bytes == 0 || !counted) return;
  push_bounded(send_times, now, 16);
  while (!in_flight.empty() && older_than(in_flight.front().sent, now, 4500ms)) in_flight.pop_front();
  const auto same =
      std::find_if(in_flight.begin(), in_flight.end(), [&](const InFlightFrame& f) { return f.seq == seq; });
  if (same != in_flight.end()) {
    same->sent = now;
    same->bytes = bytes;
  } else {
    push_bounded(in_flight, InFlightFrame{now, seq, bytes}, 64);
  }
  recompute_kf_budget();
  if (charge_next_frame) {
    charge_next_frame = false;
    pli_deferred = false;
    pli_keyframe_seq = seq;
    deferred_since.reset();
    drain_kf_debt(now);
    const std::uint64_t limit = kf_window > UINT64_MAX / 3 ? UINT64_MAX : 3 * kf_window;
    kf_debt = (kf_debt > limit || bytes > limit - kf_debt) ? limit : kf_debt + bytes;
  } else {
    drain_kf_debt(now);
  }
}

void VideoQosController::on_ack(const VideoFrameAck& ack, MonoTime now) {
  const float fmin = scale_floor();
  const std::uint32_t cap = clamped_cap();
  acks_seen = true;

  const bool loss = (ack.flags & kAckLoss) != 0;
  if (loss) {
    fec_good_acks = 0;
    // Loss strengthens the parity: none -> groups of 6 -> groups of 4 (the strongest).
    fec_group = fec_group == 0 ? 6 : 4;
  }

  if ((ack.flags & kAckPli) != 0) {
    fec_good_acks = 0;
    fec_group = 4;
    if (loss && quality_tier == 0 && !(last_loss_drop && !older_than(*last_loss_drop, now, 180ms))) {
      quality_scale = std::max(quality_scale * 0.8f, fmin);
      quality_dropped = true;
      acks_since_drop = 0;
      last_loss_drop = now;
      sync_quality_tier_from_state(now);
    }
    in_flight.clear();
    late.clear();
    const bool may_serve = !last_pli_served || older_than(*last_pli_served, now, 220ms);
    if (pli_deferred && deferred_since && (ack.acked_seq == 0 || !seq_before(ack.acked_seq, pli_keyframe_seq))) {
      if (may_serve) {
        recompute_kf_budget();
        drain_kf_debt(now);
        if (kf_debt > kf_window && !older_than(*deferred_since, now, 400ms))
          record_pli(ack.acked_seq, now);
        else
          serve_pli(now);
      } else {
        record_pli(ack.acked_seq, now);
      }
    } else if (may_serve) {
      recompute_kf_budget();
      drain_kf_debt(now);
      if (kf_debt <= kf_window)
        serve_pli(now);
      else
        record_pli(ack.acked_seq, now);
    } else {
      record_pli(ack.acked_seq, now);
    }
    return;
  }

  if (ack.rx_rate != 0) {
    const double sample = ack.rx_rate * 8000.0;
    recv_rate_bps = recv_rate_bps ? 0.3 * sample + 0.7 * *recv_rate_bps : sample;
  }

  // Match the frame; older frames still in flight were passed over.
  std::optional<MonoTime> sent;
  const auto hit =
      std::find_if(in_flight.begin(), in_flight.end(), [&](const InFlightFrame& f) { return f.seq == ack.acked_seq; });
  if (hit != in_flight.end()) {
    sent = hit->sent;
    std::deque<InFlightFrame> keep;
    for (const InFlightFrame& f : in_flight) {
      if (f.seq == ack.acked_seq) continue;
      if (seq_before(f.seq, ack.acked_seq)) {
        if (!older_than(f.sent, now, 600ms)) push_bounded(late, f, 16);
        continue;
      }
      keep.push_back(f);
    }
    in_flight = std::move(keep);
  } else {
    const auto l =
        std::find_if(late.begin(), late.end(), [&](const InFlightFrame& f) { return f.seq == ack.acked_seq; });
    if (l == late.end()) return;
    sent = l->sent;
    late.erase(l);
  }

  last_ack_at = now;
  const double rtt = ms_between(*sent, now);
  last_rtt_ms = rtt;

  if (rtt_window.empty()) {
    prev_avg_rtt = rtt;
  } else {
    double sum = 0;
    for (double r : rtt_window) sum += r;
    prev_avg_rtt = sum / static_cast<double>(rtt_window.size());
  }
  push_bounded(rtt_window, rtt, 2);
  avg_rtt = (rtt_window.front() + rtt_window.back()) / 2.0;  // one sample: front == back

  while (!min_rtt_window.empty() && older_than(min_rtt_window.front().first, now, 10s)) min_rtt_window.pop_front();
  while (!min_rtt_window.empty() && min_rtt_window.back().second >= rtt) min_rtt_window.pop_back();
  push_bounded(min_rtt_window, std::pair{now, rtt}, 20);
  min_rtt = min_rtt_window.front().second;

  const double client_extra = std::max<double>(static_cast<double>(ack.render_delay_ms) - 16.0, 0.0);
  const double L = std::max(avg_rtt - *min_rtt, 0.0) + 25.0 + client_extra;
  latency_ms = L;

  const double qd = std::max(rtt - *min_rtt, 0.0);
  push_bounded(queue_delays, qd, 8);
  const double slope = queue_delays.size() >= 4 ? slope_of(queue_delays) : 0.0;

  if (loss || qd > 42 || (qd > 20 && slope > 1.2)) {
    rate_factor = std::max(rate_factor * ((loss || qd > 70) ? 0.86 : 0.92), 0.72);
  } else if (qd < 16 && slope <= 0.5 && ack.jitter_ms < 29) {
    rate_factor = std::min(rate_factor + 0.04, 1.0);
  }

  while (!send_times.empty() && older_than(send_times.front(), now, 1s)) send_times.pop_front();
  const bool active = send_times.size() >= 3;

  if (probe_pending) {
    if (L >= 150 && probe_acks < 5) {
      fec_good_acks = 0;
      if (fec_group == 0) fec_group = 6;
      const std::uint32_t step = std::max<std::uint32_t>(fps_target / 4, 1);
      fps_target = fps_target <= step ? 1 : std::min(fps_target - step, cap);
      quality_scale = std::max(quality_scale * 0.8f, fmin);
      probe_pending = false;
      cooldown = 12;
      high_latency_streak = 1;
      low_latency_streak = fps_good_streak = fps_bad_streak = 0;
      quality_dropped = true;
      acks_since_drop = 0;
      last_quality_change = now;
      sync_quality_tier_from_state(now);
      return;
    }
    probe_acks = bump(probe_acks);
    if (probe_acks >= 5) probe_pending = false;
  }

  const std::uint8_t cooldown_before = cooldown;
  if (cooldown != 0) --cooldown;
  if (quality_dropped && acks_since_drop != UINT32_MAX) ++acks_since_drop;

  bool first_high = false;
  if (L >= 150) {
    fec_good_acks = 0;
    if (fec_group == 0) fec_group = 6;
    high_latency_streak = bump(high_latency_streak);
    low_latency_streak = 0;
    first_high = high_latency_streak == 1;
  } else {
    high_latency_streak = 0;
    severe_latched = false;
    low_latency_streak = bump(low_latency_streak);
    if (L < 100) {
      quality_dropped = false;
      if (fec_group != 0 && (ack.flags & (kAckLoss | kAckLossHint)) == 0) {
        if (fec_good_acks != UINT16_MAX) ++fec_good_acks;
        if (fec_good_acks >= 28) {
          fec_good_acks = 0;
          fec_group = fec_group == 4 ? 6 : 0;
        }
      }
    }
  }

  const bool dyn = dynamic_on();
  if (quality_tier != 0) {
    if (dyn) fps_step(L, false, cooldown_before, now);
    return;
  }

  // Quality scale (automatic tier only).
  const float s = quality_scale;
  const std::uint32_t up_floor = std::min<std::uint32_t>(s >= 1.5f ? 16 : s >= 1.0f ? 20 : 24, cap);
  const bool immediate = (first_high && L >= 150 && s > fmin) || (L >= 300 && !severe_latched && s > fmin);
  bool may_step = immediate;
  if (!immediate) {
    if (!last_quality_change) {
      last_quality_change = now;
    } else {
      may_step = older_than(*last_quality_change, now, 3s);
    }
  }
  bool probe = false;
  if (may_step) {
    if (L >= 150) {
      if (L >= 300) severe_latched = true;
      quality_scale = std::max(L >= 300 ? s * 0.5f : s * 0.8f, fmin);
      low_latency_streak = 0;
      quality_dropped = true;
      acks_since_drop = 0;
      last_quality_change = now;
    } else if (cooldown_before == 0 && active && low_latency_streak >= 2 && fps_target >= up_floor) {
      quality_scale = std::min(s + 0.1f, 2.0f);
      last_quality_change = now;
      if (quality_scale - s > 0.00001f) {
        if (!dyn) {
          probe_pending = true;
          probe_acks = 0;
          sync_quality_tier_from_state(now);
          return;
        }
        probe = true;
      }
    }
  }
  if (dyn) {
    fps_step(L, probe, cooldown_before, now);
  } else {
    sync_quality_tier_from_state(now);
  }
}

void VideoQosController::fps_step(double L, bool probe, std::uint8_t cooldown_before, MonoTime now) {
  const std::uint32_t cap = clamped_cap();
  const float fmin = scale_floor();
  const float ts = tier_quality_scale(quality_tier).value_or(quality_scale);
  const std::uint32_t down_floor = ts >= 1.5f ? 8 : ts >= 1.0f ? 10 : 12;
  const std::uint32_t up_floor = std::min<std::uint32_t>(ts >= 1.5f ? 16 : ts >= 1.0f ? 20 : 24, cap);
  const auto clamp_target = [&] { fps_target = std::max<std::uint32_t>(std::min(fps_target, cap), 1); };
  const auto open_probe = [&] {
    probe_pending = true;
    probe_acks = 0;
  };

  if (L < 50) {
    fps_bad_streak = 0;
    if (cooldown_before != 0) {
      fps_good_streak = 0;
      clamp_target();
    } else {
      fps_good_streak = bump(fps_good_streak);
      std::uint32_t inc = fps_target < up_floor ? 1 : 0;
      if (fps_good_streak >= 3) {
        fps_good_streak = 0;
        if (cap > fps_target) inc = std::min<std::uint32_t>(cap - fps_target, 5);
      }
      if (inc > 0) {
        fps_target = std::min(fps_target + inc, cap);
        open_probe();
      } else {
        clamp_target();
      }
    }
  } else if (L < 100) {
    fps_good_streak = fps_bad_streak = 0;
    if (cooldown_before == 0 && prev_avg_rtt > avg_rtt && fps_target < up_floor) {
      fps_target = std::min(fps_target + 1, cap);
      open_probe();
    } else {
      clamp_target();
    }
  } else if (L < 150) {
    fps_good_streak = fps_bad_streak = 0;
    clamp_target();
  } else {
    fps_good_streak = 0;
    fps_bad_streak = bump(fps_bad_streak);
    bool allowed = true;
    if (quality_tier == 0 && quality_scale > fmin + 0.0001f)
      allowed = (quality_dropped && acks_since_drop >= 2) || L >= 300;
    if ((fps_bad_streak > 2 && allowed) || (fps_bad_streak <= 2 && L >= 1000 && allowed)) {
      fps_bad_streak = 0;
      const double t = std::ceil(fps_target * 150.0 / L);
      const double floor_scaled = std::floor(down_floor * 150.0 / L);
      double next;
      if (L < 200)
        next = std::max<double>(t, down_floor);
      else if (L < 300)
        next = std::min<double>(t, down_floor);
      else if (L < 600)
        next = floor_scaled;
      else
        next = std::min(t, floor_scaled);
      const double hi = std::min(fps_target, cap);
      fps_target = static_cast<std::uint32_t>(std::clamp(next, 1.0, std::max(hi, 1.0)));
    } else {
      clamp_target();
    }
  }
  if (probe) open_probe();
  if (quality_tier == 0) sync_quality_tier_from_state(now);
}

bool VideoQosController::can_send(MonoTime now, bool force) const {
  if (force || keyframe_requested) return true;
  const auto oldest_lost = [&] { return !in_flight.empty() && older_than(in_flight.front().sent, now, 2200ms); };
  if (!acks_seen) {
    if (!(video_mode && in_flight.size() >= 4)) return true;
    return oldest_lost();
  }
  if (!video_mode) {
    const std::size_t limit = auto_tier <= 1 ? 5 : auto_tier <= 3 ? 3 : 2;
    return in_flight.size() < limit || oldest_lost();
  }
  if (in_flight.size() < 2) return true;
  std::uint64_t bytes = 0;
  for (const InFlightFrame& f : in_flight)
    if (!older_than(f.sent, now, 2200ms)) bytes += f.bytes;
  const std::uint64_t w = std::clamp<std::uint32_t>(profile().wan_max_inflight_kb, 160, 8192);
  const std::uint64_t m = std::max<std::uint64_t>(w, 1536);
  std::uint64_t limit_kib;
  switch (auto_tier) {
    case 0:
      limit_kib = m;
      break;
    case 1:
      limit_kib = m * 7 / 8;
      break;
    case 2:
      limit_kib = m * 3 / 4;
      break;
    case 3:
      limit_kib = std::max<std::uint64_t>(w * 13 / 32, 256);
      break;
    case 4:
      limit_kib = std::max<std::uint64_t>(w * 5 / 16, 160);
      break;
    default:
      limit_kib = std::max<std::uint64_t>(w / 4, 128);
      break;
  }
  if (bytes < limit_kib * 1024) {
    std::size_t frames = 24;
    if (last_rtt_ms > 1) frames = static_cast<std::size_t>(std::clamp(std::ceil(last_rtt_ms / 5) + 14, 18.0, 32.0));
    static constexpr std::size_t kTierFrames[6] = {SIZE_MAX, SIZE_MAX, 20, 14, 8, 4};
    frames = std::min(frames, kTierFrames[std::min<std::uint8_t>(auto_tier, 5)]);
    if (in_flight.size() < frames) return true;
  }
  return oldest_lost();
}

void VideoQosController::poll_deferred_pli(MonoTime now) {
  if (keyframe_requested) return;
  const auto spacing = std::chrono::duration<double, std::milli>(std::clamp(2.5 * last_rtt_ms, 320.0, 900.0));
  const auto spacing_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(spacing);
  if (!pli_deferred && video_mode && acks_seen) {
    if (!last_ack_at || older_than(*last_ack_at, now, spacing_ns)) {
      const std::size_t n = in_flight.size();
      const bool stalled = n > 5 || (n >= 2 && !can_send(now, false));
      const bool recent_pli = last_pli_served && !older_than(*last_pli_served, now, 400ms);
      if (stalled && older_than(in_flight.front().sent, now, spacing_ns) && !recent_pli) {
        fec_good_acks = 0;
        fec_group = 4;
        for (const InFlightFrame& f : in_flight) push_bounded(late, f, 16);
        in_flight.clear();
        last_pli_served = now;
        charge_next_frame = true;
        keyframe_requested = true;
      }
    }
    return;
  }
  if (!pli_deferred) return;
  if (last_pli_served && !older_than(*last_pli_served, now, 220ms)) return;
  recompute_kf_budget();
  drain_kf_debt(now);
  if (kf_debt <= kf_window) {
    serve_pli(now);
    return;
  }
  const bool for_current = deferred_pli_seq == 0 || !seq_before(deferred_pli_seq, pli_keyframe_seq);
  if (for_current && deferred_since && older_than(*deferred_since, now, 400ms)) serve_pli(now);
}

void VideoQosController::record_socket_flush(std::uint64_t bytes, std::chrono::nanoseconds duration, MonoTime now) {
  const double dur_ms = std::max(std::chrono::duration<double, std::milli>(duration).count(), 0.0);
  const auto sample = static_cast<std::uint32_t>(std::min(dur_ms * 10.0, 65535.0));
  flush_time = static_cast<std::uint16_t>((3u * sample + 7u * flush_time) / 10u);
  if (!(quality_tier == 0 || dynamic_on())) return;

  const double us = std::max(std::chrono::duration<double, std::micro>(duration).count(), 1.0);
  const double rate = static_cast<double>(bytes) * 8'000'000.0 / us;
  if (!(dur_ms >= 55 && rate < 8'000'000)) {
    if (dur_ms < 35) backpressure_streak = 0;
    return;
  }
  backpressure_streak = bump(backpressure_streak);
  const bool severe = dur_ms >= 120;
  if (!((severe || backpressure_streak >= 2) && auto_tier < 5)) return;

  while (!backpressure_events.empty() && older_than(backpressure_events.front(), now, 60s))
    backpressure_events.pop_front();
  const std::size_t remaining = backpressure_events.size();
  if (remaining < 16 && (remaining < 4 || severe)) backpressure_events.push_back(now);
  if (!(remaining < 4 || severe)) return;

  backpressure_streak = 0;
  fec_good_acks = 0;
  if (fec_group == 0) fec_group = 6;
  auto_tier = std::min<std::uint8_t>(auto_tier + 1, 5);
  if (quality_tier == 0) quality_scale = std::max(quality_scale * (severe ? 0.72f : 0.85f), scale_floor());
  if (dynamic_on()) {
    static constexpr std::uint32_t kLimit[6] = {144, 90, 45, 24, 14, 6};
    fps_target = std::max<std::uint32_t>(std::min({fps_target, clamped_cap(), kLimit[auto_tier]}), 1);
  }
  if (auto_tier > 2) {
    wevi_proto::diag::record_diag(
        wevi_proto::diag::DiagLevel::Warn, "video.qos",
        fmt::format("socket backpressure downswitch tier={} fps={} ratio={:.2f} send_dur={}ms rtt={:.1f}ms", auto_tier,
                    fps_target, quality_scale, static_cast<std::uint64_t>(dur_ms), last_rtt_ms));
  }
  sticky_tier = std::min<std::uint8_t>(auto_tier, 5);
  sticky_since = now;
  low_latency_streak = fps_good_streak = 0;
}

}  // namespace wevi_zivara::server
