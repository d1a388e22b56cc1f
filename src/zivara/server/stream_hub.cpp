#include "zivara/server/stream_hub.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zivara/net_profile/cache.hpp"
#include "zivara/rt/watch.hpp"

namespace wevi_zivara::server {

namespace {

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::uintptr_t, std::shared_ptr<SharedStreamHub>>& registry() {
  static std::map<std::uintptr_t, std::shared_ptr<SharedStreamHub>> r;
  return r;
}

std::uint32_t profile_multi_viewer_cap() { return net_profile::active_network_profile().multi_viewer_fps_cap; }

bool accepts_video(const SubscriberStreamSettings& s) { return s.accepts_h264 || s.accepts_hevc; }

}  // namespace

SharedStreamHub::SharedStreamHub(std::weak_ptr<ZivaraHostBackend> backend, std::uintptr_t key, FpsCapSource cap)
    : backend_(std::move(backend)),
      key_(key),
      multi_viewer_cap_(std::move(cap)),
      resubscribe_signal_(std::make_unique<rt::WatchCore>()) {}

SharedStreamHub::~SharedStreamHub() = default;

std::shared_ptr<SharedStreamHub> SharedStreamHub::for_backend(const HostBackendHandle& backend) {
  return for_backend(backend, profile_multi_viewer_cap);
}

std::shared_ptr<SharedStreamHub> SharedStreamHub::for_backend(const HostBackendHandle& backend,
                                                              FpsCapSource multi_viewer_cap) {
  std::lock_guard lock(registry_mutex());
  auto& hubs = registry();
  std::erase_if(hubs, [](const auto& entry) { return entry.second->backend_.expired(); });
  const auto key = reinterpret_cast<std::uintptr_t>(backend.get());
  if (const auto found = hubs.find(key); found != hubs.end()) return found->second;
  std::shared_ptr<SharedStreamHub> hub(new SharedStreamHub(backend, key, std::move(multi_viewer_cap)));
  hubs.emplace(key, hub);
  return hub;
}

AggregateStreamSettings SharedStreamHub::aggregate_for_state(const TargetSharedStreamState& state) const {
  AggregateStreamSettings a;
  const auto& subs = state.subscribers;
  if (subs.empty()) return a;
  a.video = std::any_of(subs.begin(), subs.end(), [](const auto& s) { return accepts_video(s.second); });
  a.hevc = a.video && std::none_of(subs.begin(), subs.end(),
                                   [](const auto& s) { return s.second.accepts_h264 && !s.second.accepts_hevc; });

  std::uint32_t fps = std::numeric_limits<std::uint32_t>::max();
  float scale = std::numeric_limits<float>::infinity();
  std::uint8_t qp_min = 0, qp_max = 0;
  bool any_relevant = false;
  for (const auto& [id, s] : subs) {
    if (a.video && !accepts_video(s)) continue;
    any_relevant = true;
    fps = std::min(fps, std::max<std::uint32_t>(s.fps, 1));
    if (!std::isnan(s.quality_scale)) scale = std::min(scale, s.quality_scale);
    qp_min = std::max(qp_min, s.qp_min);
    qp_max = std::max(qp_max, s.qp_max);
  }
  if (!any_relevant) fps = 30;
  if (subs.size() > 1) {
    const std::uint32_t cap = multi_viewer_cap_ ? multi_viewer_cap_() : 60;
    fps = std::min({fps, std::max<std::uint32_t>(15, cap), 120u});
  }
  a.fps = std::max<std::uint32_t>(std::min<std::uint32_t>(fps, 144), 1);
  a.quality_scale = std::isfinite(scale) ? std::clamp(scale, 0.1f, 2.5f) : 1.0f;
  if (any_relevant) {
    a.qp_min = std::min<std::uint8_t>(51, qp_min);
    a.qp_max = std::min<std::uint8_t>(51, std::max(qp_max, qp_min));
  }

  std::optional<std::uint32_t> wish;
  std::uint32_t height = 0;
  for (const auto& [id, s] : subs) {
    if (!accepts_video(s)) continue;
    if (s.bitrate_bps != 0) wish = std::min(wish.value_or(s.bitrate_bps), s.bitrate_bps);
    if (s.max_height != 0) height = height == 0 ? s.max_height : std::min(height, s.max_height);
  }
  const std::uint32_t want = wish.value_or(6'000'000);
  const std::uint32_t step = !wish || want >= 1'000'000 ? 250'000 : 50'000;
  a.bitrate_bps = std::clamp<std::uint32_t>(std::max(want / step * step, step), 150'000, 60'000'000);
  a.max_height = height;
  return a;
}

void SharedStreamHub::sync_subscriber(ZivaraHostBackend& backend, std::string_view session_id,
                                      std::string_view target_id, const SubscriberStreamSettings& settings,
                                      bool force_refresh) {
  struct Due {
    bool hevc = false, video = false, bitrate = false, bounds = false, fps = false, height = false;
  } due;
  bool keyframe = false;
  bool joined = false;
  AggregateStreamSettings agg;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, state] : targets_)
      if (id != target_id)
        if (const auto it = state.subscribers.find(session_id); it != state.subscribers.end())
          state.subscribers.erase(it);
    auto it = targets_.find(target_id);
    if (it == targets_.end()) it = targets_.emplace(std::string(target_id), TargetSharedStreamState{}).first;
    TargetSharedStreamState& state = it->second;
    joined = !state.subscribers.contains(session_id);
    state.subscribers.insert_or_assign(std::string(session_id), settings);
    keyframe = (joined || force_refresh) && accepts_video(settings);

    agg = aggregate_for_state(state);
    if (agg.hevc != state.applied_hevc) {
      state.applied_hevc = agg.hevc;
      keyframe = agg.video;
      due.hevc = true;
    }
    if (agg.video != state.applied_video) {
      state.applied_video = agg.video;
      due.video = true;
    }
    if (agg.video) {
      if (agg.fps != state.applied_fps) {
        state.applied_fps = agg.fps;
        due.fps = true;
      }
      const std::uint32_t applied = state.applied_bitrate;
      const std::uint32_t diff = agg.bitrate_bps > applied ? agg.bitrate_bps - applied : applied - agg.bitrate_bps;
      if (applied == 0 || diff >= std::max<std::uint32_t>(applied / 12, 50'000)) {
        state.applied_bitrate = agg.bitrate_bps;
        due.bitrate = true;
      }
      const bool same_bounds =
          state.applied_bounds && std::fabs(std::get<0>(*state.applied_bounds) - agg.quality_scale) < 0.05f &&
          std::get<1>(*state.applied_bounds) == agg.qp_min && std::get<2>(*state.applied_bounds) == agg.qp_max;
      if (!same_bounds) {
        state.applied_bounds = std::tuple(agg.quality_scale, agg.qp_min, agg.qp_max);
        due.bounds = true;
      }
      if (state.applied_max_height != agg.max_height) {
        state.applied_max_height = agg.max_height;
        due.height = true;
      }
    }
  }
  if (due.hevc) backend.set_preferred_stream_hevc(target_id, agg.hevc);
  if (due.video) backend.set_preferred_stream_h264(target_id, agg.video);
  if (due.bitrate) backend.set_h264_bitrate(target_id, agg.bitrate_bps);
  if (due.bounds) backend.set_h264_quality_bounds(target_id, agg.qp_min, agg.qp_max, agg.quality_scale);
  if (due.fps) backend.set_h264_fps(target_id, agg.fps);
  if (due.height) backend.set_h264_max_height(target_id, agg.max_height);
  if (keyframe) backend.request_h264_keyframe(target_id);
  if (joined || force_refresh) backend.wake_capture(target_id, agg.fps);
}

void SharedStreamHub::reset_subscriber_for_resubscribe(ZivaraHostBackend& backend, std::string_view session_id,
                                                       std::string_view target_id, std::uint32_t fps) {
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, state] : targets_)
      if (id != target_id)
        if (const auto it = state.subscribers.find(session_id); it != state.subscribers.end())
          state.subscribers.erase(it);
    if (!targets_.contains(target_id)) targets_.emplace(std::string(target_id), TargetSharedStreamState{});
  }
  backend.request_h264_keyframe(target_id);
  backend.wake_capture(target_id, fps);
  if (rt::WatchCore* frames = backend.frame_notify()) frames->publish();
  resubscribe_signal_->publish();
}

void SharedStreamHub::remove_session(std::string_view session_id) {
  {
    std::lock_guard lock(mutex_);
    for (auto it = targets_.begin(); it != targets_.end();) {
      if (const auto s = it->second.subscribers.find(session_id); s != it->second.subscribers.end())
        it->second.subscribers.erase(s);
      it = it->second.subscribers.empty() ? targets_.erase(it) : std::next(it);
    }
    if (!targets_.empty()) return;
  }
  if (!backend_.expired()) return;
  // The registry entry may hold the last reference to this hub: it is
  // released only after both locks are.
  std::shared_ptr<SharedStreamHub> last;
  std::lock_guard registry_lock(registry_mutex());  // registry first, then the hub
  std::lock_guard lock(mutex_);
  if (!targets_.empty()) return;
  auto& hubs = registry();
  if (const auto it = hubs.find(key_); it != hubs.end() && it->second.get() == this) {
    last = std::move(it->second);
    hubs.erase(it);
  }
}

bool SharedStreamHub::is_sw_h264_failed(std::string_view) const { return false; }

std::optional<TargetSharedStreamState> SharedStreamHub::target_state(std::string_view target_id) const {
  std::lock_guard lock(mutex_);
  const auto it = targets_.find(target_id);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

}  // namespace wevi_zivara::server
