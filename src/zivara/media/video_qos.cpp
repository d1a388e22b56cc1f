// Quality settings and the answers derived from them; the acknowledgement
// driven part is in video_rate_control.cpp.
#include <algorithm>
#include <cmath>

#include "zivara/media/video_qos.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/rt/saturating.hpp"

namespace wevi_zivara::server {

namespace {

constexpr std::uint32_t M = 1'000'000;

// Tier 1..6 -> the automatic tier it implies.
std::uint8_t auto_tier_for_tier(std::uint8_t tier) {
  switch (tier) {
    case 3:
      return 1;
    case 4:
      return 2;
    case 5:
      return 4;
    case 6:
      return 5;
    default:
      return 0;
  }
}

std::uint32_t clamp_u64(std::uint64_t v, std::uint32_t lo, std::uint32_t hi) {
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v, lo, hi));
}

std::uint32_t kbps_to_bps(std::uint32_t kbps) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{kbps} * 1000, UINT32_MAX));
}

// h limited to x: x when h is 0, else the smaller.
std::uint32_t limited(std::uint32_t h, std::uint32_t x) { return h == 0 ? x : std::min(h, x); }

}  // namespace

QosProfile active_qos_profile() {
  const auto p = net_profile::active_network_profile();
  QosProfile q;
  q.relay_auto_bitrate_kbps = p.relay_auto_bitrate_kbps;
  q.lan_auto_bitrate_kbps = p.lan_auto_bitrate_kbps;
  q.wan_p2p_auto_bitrate_kbps = p.wan_p2p_auto_bitrate_kbps;
  q.wan_max_height_px = p.wan_max_height_px;
  q.wan_max_inflight_kb = p.wan_max_inflight_kb;
  q.fec_enabled = p.fec_enabled;
  return q;
}

std::pair<std::uint8_t, std::uint8_t> calc_h264_qp_bounds(float scale) {
  // Single precision throughout: 0.85 must give 39 as the published table says.
  const float a = std::isfinite(scale) ? std::clamp(scale, 0.0f, 2.0f) : 1.0f;
  const float q63 = std::clamp(std::round(36.0f - 18.0f * a), 0.0f, 63.0f);
  const float qp_min = std::clamp(std::round(q63 * 51.0f / 63.0f), 0.0f, 51.0f);
  float p63 = a <= 1.0f ? std::round(56.0f - 10.0f * a) : std::round(46.0f - 9.0f * (a - 1.0f));
  p63 = std::clamp(std::max(p63, q63), 0.0f, 63.0f);
  const float qp_max = std::clamp(std::max(std::round(p63 * 51.0f / 63.0f), qp_min), 0.0f, 51.0f);
  return {static_cast<std::uint8_t>(qp_min), static_cast<std::uint8_t>(qp_max)};
}

std::optional<float> tier_quality_scale(std::uint8_t tier) {
  static constexpr float kScales[7] = {0.0f, 2.5f, 2.0f, 1.2f, 0.85f, 0.5f, 0.35f};
  if (tier == 0 || tier > 6) return std::nullopt;
  return kScales[tier];
}

VideoQosController VideoQosController::new_for_link(bool relayed, QosProfileSource profile) {
  VideoQosController c;
  c.profile_ = std::move(profile);
  c.relayed = relayed;
  c.auto_tier = relayed ? 1 : 0;
  c.fps_target = relayed ? 30 : 60;
  return c;
}

QosProfile VideoQosController::profile() const { return profile_ ? profile_() : QosProfile{}; }

std::uint32_t VideoQosController::clamped_cap() const { return std::clamp<std::uint32_t>(fps_cap, 1, 144); }

float VideoQosController::scale_floor() const {
  return std::uint64_t{stream_width} * stream_height > 2'073'600 ? 0.1f : 0.2f;
}

bool VideoQosController::dynamic_on() const { return dynamic_fps == 1 || (dynamic_fps == 2 && quality_tier == 0); }

void VideoQosController::reset_for_link(bool link_relayed, MonoTime now) {
  relayed = link_relayed;
  clear_statistics(now);
  latency_ms = 25.0;
  rate_factor = 1.0;
  quality_scale = 1.0f;
  fec_group = 0;
  fps_target = std::min(std::max<std::uint32_t>(fps_cap, 1), relayed ? 30u : 60u);
  video_mode = false;
  sticky_since.reset();
  last_quality_change.reset();
  auto_tier = quality_tier == 0 ? (relayed ? 1 : 0) : auto_tier_for_tier(quality_tier);
  keyframe_requested = true;
}

void VideoQosController::clear_statistics(MonoTime now) {
  in_flight.clear();
  late.clear();
  send_times.clear();
  rtt_window.clear();
  prev_avg_rtt = avg_rtt = 0;
  last_rtt_ms = 0;
  min_rtt_window.clear();
  min_rtt.reset();
  queue_delays.clear();
  backpressure_events.clear();
  last_ack_at.reset();
  kf_debt = 0;
  last_drain = now;  // rate and window keep their values
  last_pli_served.reset();
  pli_keyframe_seq = 0;
  charge_next_frame = false;
  pli_deferred = false;
  deferred_pli_seq = 0;
  deferred_since.reset();
  last_loss_drop.reset();
  quality_dropped = false;
  acks_since_drop = 0;
  severe_latched = false;
  probe_pending = false;
  probe_acks = 0;
  cooldown = 0;
  high_latency_streak = low_latency_streak = fps_good_streak = fps_bad_streak = backpressure_streak = 0;
  fec_good_acks = 0;
  capture_time = encode_time = flush_time = 0;
  recv_rate_bps.reset();
}

void VideoQosController::apply_quality_preset(std::uint8_t tier, bool height_given, std::uint32_t height,
                                              bool bitrate_given, std::uint32_t bitrate_kbps) {
  const std::uint8_t old_tier = quality_tier, old_auto = auto_tier;
  const auto old_height = height_override;
  const auto old_bitrate = bitrate_override;
  quality_tier = std::min<std::uint8_t>(tier, 6);

  height_override.reset();
  if (height_given && height != 0) height_override = std::clamp<std::uint32_t>(height, 720, 2160);
  bitrate_override.reset();
  if (bitrate_given && bitrate_kbps != 0)
    bitrate_override = clamp_u64(std::uint64_t{bitrate_kbps} * 1000, 100'000, 60'000'000);

  if (quality_tier != 0) {
    auto_tier = auto_tier_for_tier(quality_tier);
  } else if (!height_override && !bitrate_override) {
    quality_scale = 1.0f;
    auto_tier = relayed ? 1 : 0;
    fps_target = std::min(std::max<std::uint32_t>(fps_cap, 1), relayed ? 30u : 60u);
  }

  sticky_since.reset();
  backpressure_events.clear();
  rate_factor = 1.0;

  if (quality_tier != old_tier || auto_tier != old_auto || height_override != old_height ||
      bitrate_override != old_bitrate)
    keyframe_requested = true;
}

void VideoQosController::set_fps_cap(std::uint32_t cap) {
  fps_cap = std::clamp<std::uint32_t>(cap, 1, 144);
  if (fps_cap < fps_target || (!acks_seen && !relayed)) {
    fps_target = fps_cap;
  } else if (relayed && !acks_seen) {
    fps_target = std::max(fps_target, std::min<std::uint32_t>(fps_cap, 30));
  }
}

void VideoQosController::set_dynamic_fps(bool on) {
  const bool was_on = dynamic_fps == 1;
  dynamic_fps = on ? 1 : 0;
  if (on && !was_on) {
    const std::uint32_t cap = clamped_cap();
    fps_target = std::max(fps_target, relayed ? std::min<std::uint32_t>(cap, 60) : cap);
  }
}

void VideoQosController::set_dynamic_fps(std::optional<bool> on) {
  if (on) {
    set_dynamic_fps(*on);
  } else {
    dynamic_fps = 2;
  }
}

std::uint32_t VideoQosController::effective_stream_fps(std::uint32_t requested, bool wan) const {
  const std::uint32_t r = std::clamp<std::uint32_t>(requested, 1, 144);
  if (dynamic_fps == 2) {
    switch (quality_tier) {
      case 1:
      case 2:
        return r;
      case 3:
        return std::min<std::uint32_t>(r, 90);
      case 4:
        return std::min<std::uint32_t>(r, 30);
      case 5:
        return std::min<std::uint32_t>(r, 18);
      case 6:
        return std::min<std::uint32_t>(r, 10);
      default:
        break;
    }
  }
  if (dynamic_fps == 0) return r;
  if (wan || acks_seen || auto_tier != 0) return std::min(std::max<std::uint32_t>(fps_target, 1), r);
  return r;
}

std::uint32_t VideoQosController::target_h264_bitrate_bps(bool link_relayed, bool lan, bool hevc) const {
  if (bitrate_override) return *bitrate_override;
  const QosProfile p = profile();
  std::uint64_t b = 0;
  if (quality_tier != 0) {
    const bool lan_direct = lan && !link_relayed;
    const bool tall = height_override && *height_override >= 2000;
    switch (quality_tier) {
      case 1:
        b = link_relayed ? 32 * M
            : lan_direct ? clamp_u64(kbps_to_bps(p.lan_auto_bitrate_kbps), 45 * M, 60 * M)
                         : 38 * M;
        break;
      case 2:
        b = link_relayed ? (tall ? 26 * M : 20 * M)
            : lan_direct ? clamp_u64(kbps_to_bps(p.lan_auto_bitrate_kbps), tall ? 32 * M : 16 * M, 60 * M)
                         : (tall ? 26 * M : 20 * M);
        break;
      case 3:
        b = link_relayed ? 8 * M : lan_direct ? 12 * M : 8 * M;
        break;
      default:
        b = link_relayed ? 4'500'000 : lan_direct ? 6 * M : 4'500'000;
        break;
    }
  } else {
    double base;
    if (link_relayed)
      base = clamp_u64(kbps_to_bps(p.relay_auto_bitrate_kbps), 2 * M, 30 * M);
    else if (lan)
      base = clamp_u64(kbps_to_bps(p.lan_auto_bitrate_kbps), 8 * M, 60 * M);
    else
      base = clamp_u64(kbps_to_bps(p.wan_p2p_auto_bitrate_kbps), 3 * M, 35 * M);
    const double s = quality_scale;
    const bool wan = link_relayed || !lan;
    double v = base;
    if (wan && s < 1.0) {
      const double w = std::clamp((s - 0.2) / 0.8, 0.0, 1.0);
      v = std::max(base - 4'350'000.0, 0.0) * w + 4'350'000.0;
    }
    double m = 1.0;
    if (s < 1.0) {
      const double c = std::min<std::uint32_t>(std::max<std::uint32_t>(fps_cap, 1), 24);
      if (fps_target < c) m = std::max(fps_target / c, 0.25);
    }
    double bd = std::clamp(std::round(v * s * m), 0.0, 4'294'967'295.0);
    if (wan) {
      if (s >= 0.95 && rate_factor < 0.999) bd = std::round(rate_factor * bd);
      if (s < 0.85 && in_flight.size() > 2 && recv_rate_bps && *recv_rate_bps >= 150'000)
        bd = std::min(bd, *recv_rate_bps * 1.25);
    }
    b = rt::saturating_cast<std::uint64_t>(bd);
  }
  const bool auto_tier0 = quality_tier == 0;
  if (hevc) return clamp_u64(b * 80 / 100, auto_tier0 ? 180'000 : 1'600'000, 48 * M);
  return clamp_u64(b, auto_tier0 ? 220'000 : 2 * M, 60 * M);
}

std::pair<std::uint8_t, std::uint8_t> VideoQosController::h264_qp_bounds() const {
  if (quality_tier == 1) return {10, 22};
  if (const auto s = tier_quality_scale(quality_tier)) return calc_h264_qp_bounds(*s);
  return calc_h264_qp_bounds(quality_scale);
}

std::uint32_t VideoQosController::target_max_height(std::uint32_t requested, bool use_profile) const {
  const std::uint32_t h = requested == 0 ? 0 : std::clamp<std::uint32_t>(requested, 720, 2160);
  if (height_override) return limited(h, *height_override);
  if (!use_profile) return h;
  const std::uint32_t raw = profile().wan_max_height_px;
  if (raw != 0) {
    const std::uint32_t c = std::clamp<std::uint32_t>(raw, 720, 2160);
    switch (quality_tier) {
      case 0:
        return limited(h, c);
      case 1:
        return h;
      case 2:
        return limited(h, 1440);
      default:
        return limited(h, std::max<std::uint32_t>(c, 1080));
    }
  }
  switch (quality_tier) {
    case 0:
    case 1:
      return h;
    case 2:
      return limited(h, 1440);
    default:
      return limited(h, 1080);
  }
}

void VideoQosController::sync_quality_tier_from_state(MonoTime now) {
  if (quality_tier != 0) return;
  std::uint8_t floor = 0;
  if (sticky_since && now - *sticky_since < std::chrono::milliseconds(2600)) {
    floor = sticky_tier;
  } else {
    sticky_since.reset();
  }
  const float s = quality_scale;
  std::uint8_t e;
  if (fps_target <= 10) {
    e = 5;
  } else if (s <= 0.25f) {
    e = 5;
  } else if (fps_target < 19 || s <= 0.45f) {
    e = 4;
  } else if (s < 0.85f) {
    e = fps_target <= 30 ? 3 : 2;
  } else if (fps_target <= 44 && fps_target < clamped_cap() && latency_ms >= 100) {
    e = 2;
  } else {
    e = (s <= 1.05f && relayed) ? 1 : 0;
  }
  auto_tier = std::min<std::uint8_t>(std::max(e, floor), 5);
}

void VideoQosController::record_stage_timings(std::uint16_t capture_tenths_ms, std::uint16_t encode_tenths_ms) {
  const auto smooth = [](std::uint16_t old, std::uint16_t sample) -> std::uint16_t {
    if (old == 0) return sample;
    return static_cast<std::uint16_t>((3u * sample + 7u * old) / 10u);
  };
  capture_time = smooth(capture_time, capture_tenths_ms);
  encode_time = smooth(encode_time, encode_tenths_ms);
}

std::uint8_t VideoQosController::fec_group_size() const { return profile().fec_enabled ? fec_group : 0; }

}  // namespace wevi_zivara::server
