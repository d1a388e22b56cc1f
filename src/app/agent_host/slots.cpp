// Frames, video units, input, cursor, key combos, displays, blackout,
// clipboard and telemetry: the desktop slots of the host server, carried out
// by the Linux desktop platform.
#include <algorithm>

#include "app/agent_host/backend.hpp"
#include "app/desktop_capture/capture.hpp"
#include "app/desktop_capture/cursor.hpp"
#include "app/desktop_host/desktop.hpp"
#include "app/desktop_input/input.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/pty/session_manager.hpp"
#include "zivara/pty/telemetry.hpp"

namespace wevi_zivara_app_lib::agent_host {

namespace uni = wevi_proto::unicode;
using Packet = wevi_proto::wire::WrpInputPacket;

namespace {
std::unexpected<std::string> refuse_slot(std::string_view text) { return std::unexpected(std::string(text)); }

constexpr bool is_lock_key(std::uint16_t usage) { return usage == 57 || usage == 71 || usage == 83; }

srv::HostVideoFrame to_video_frame(const QueuedH264Unit& u) {
  // Codec 0 is H.264 Annex B (wire 3), 1 HEVC Annex B (wire 4).
  return srv::HostVideoFrame{
      u.width, u.height, u.seq, u.header_extra, u.keyframe, static_cast<std::uint8_t>(u.codec == 1 ? 4 : 3), u.data};
}
}  // namespace

VideoUnitChoice select_video_unit(const std::deque<QueuedH264Unit>& queue, const std::optional<QueuedH264Unit>& slot,
                                  std::uint32_t after_seq) {
  VideoUnitChoice c;
  if (after_seq != 0) {
    for (auto it = queue.rbegin(); it != queue.rend(); ++it)
      if (it->seq > after_seq && it->keyframe) {
        c.unit = *it;
        return c;
      }
    if (!queue.empty() && queue.front().keyframe)
      for (const auto& u : queue)
        if (u.seq > after_seq) {
          c.unit = u;
          return c;
        }
    return c;
  }
  for (auto it = queue.rbegin(); it != queue.rend(); ++it)
    if (it->keyframe) {
      c.unit = *it;
      break;
    }
  if (!c.unit) c.unit = slot;
  if (!c.unit) {
    c.want_keyframe = true;
    return c;
  }
  c.stale_keyframe = !queue.empty() && queue.back().seq > c.unit->seq;
  return c;
}

desktop_host::platform::ScreenCapture& LocalAgentHostBackend::capture() {
  return options_.capture ? *options_.capture : desktop_host::platform::process_capture();
}
desktop_host::platform::LinuxInput& LocalAgentHostBackend::input() {
  return options_.input ? *options_.input : desktop_host::platform::process_input();
}
desktop_host::platform::CursorTracker& LocalAgentHostBackend::cursor() {
  return options_.cursor ? *options_.cursor : desktop_host::platform::process_cursor();
}

std::optional<DesktopMonitorInfo> LocalAgentHostBackend::resolve_desktop_monitor(std::string_view target_id) {
  auto monitors = desktop().list_monitors();
  for (auto& m : monitors)
    if (m.id == target_id) return m;
  if (monitors.empty()) return std::nullopt;
  return monitors.front();
}

std::optional<std::string> LocalAgentHostBackend::capture_target() {
  return capture_target_.read([](const auto& t) { return t; }).value_or(std::nullopt);
}

// ---------------------------------------------------------------- frames

void LocalAgentHostBackend::run_capture_session(std::string_view target_id) {
  last_frame_request_ms_ = now_ms();
  const auto monitor = resolve_desktop_monitor(target_id);
  if (!monitor) return;
  auto& cap = capture();
  // A capture thread that went idle (no poll for a while) keeps its last frame number; it is
  // started again here, or every later poll would get that frame as the screen.
  if (capture_target() == monitor->id && cap.latest_frame_seq() != 0 && cap.active()) {
    cap.note_poll();
    return;
  }
  if (!desktop().permission_status().screen_capture_granted) return;
  if (cap.ensure_capture_started(*monitor, std::clamp<std::uint32_t>(monitor->refresh_hz, 30, 144)))
    (void)capture_target_.with([&](auto& t) { t = monitor->id; });
}

std::optional<std::uint32_t> LocalAgentHostBackend::latest_frame_seq(std::string_view target_id) {
  if (shield_paused) return std::nullopt;
  run_capture_session(target_id);
  auto& cap = capture();
  const std::uint32_t seq = cap.latest_frame_seq();
  if (seq == 0) return std::nullopt;
  cap.note_poll();
  return seq;
}

// The capture stops last: whoever sees it stopped sees this backend's target and pictures gone.
void LocalAgentHostBackend::stop_capture_run() {
  (void)capture_target_.with([](auto& t) { t.reset(); });
  (void)latest_frame_.with([](auto& slot) { slot.reset(); });
  held_frame_seq_ = 0;
  capture().stop_capture();
}

std::optional<srv::HostRgbaFrame> LocalAgentHostBackend::latest_rgba_frame(std::string_view target_id) {
  if (shield_paused) return std::nullopt;
  run_capture_session(target_id);
  auto& cap = capture();
  const std::uint32_t held = held_frame_seq_;
  // A published number other than the held one is a newer picture, whatever its order: the held
  // one may be of a run that another caller stopped since.
  const std::uint32_t published = cap.latest_frame_seq();
  if (auto f = cap.take_captured_rgba(published != 0 && published != held ? 0 : held)) {
    srv::HostRgbaFrame frame{f->width, f->height, f->seq, 0, std::move(f->rgba), f->id};
    (void)latest_frame_.with([&](auto& slot) { slot = frame; });
    held_frame_seq_ = frame.frame_seq;
    return frame;
  }
  if (held == 0) return std::nullopt;
  return latest_frame_.read([](const auto& slot) { return slot; }).value_or(std::nullopt);
}

std::optional<std::vector<wevi_proto::wire::PixelRect>> LocalAgentHostBackend::changed_rects(
    std::string_view, std::uint64_t since_picture, std::uint64_t picture) {
  // Picture numbers are the capture's own and never reused, so the target needs no check.
  auto changed = capture().changed_between(since_picture, picture);
  if (!changed) return std::nullopt;
  std::vector<wevi_proto::wire::PixelRect> out;
  out.reserve(changed->size());
  for (const auto& r : *changed)
    out.push_back({static_cast<std::uint32_t>(r.x0), static_cast<std::uint32_t>(r.y0), r.w, r.h});
  return out;
}

std::optional<srv::HostVideoFrame> LocalAgentHostBackend::latest_video_frame(std::string_view,
                                                                             std::uint32_t after_seq) {
  if (shield_paused) return std::nullopt;
  auto slot = video_encoder_slot_.with([](auto& s) { return s; }).value_or(std::nullopt);
  auto choice = video_state_.with([&](const auto& q) { return select_video_unit(q, slot, after_seq); });
  if (!choice) return std::nullopt;
  if (choice->want_keyframe) ++keyframe_request_epoch_;
  if (choice->stale_keyframe) {
    const std::uint64_t now = now_ms();
    std::uint64_t t = last_keyframe_ms_;
    if (now >= t + 100 && last_keyframe_ms_.compare_exchange_strong(t, now)) ++keyframe_request_epoch_;
  }
  if (!choice->unit) return std::nullopt;
  return to_video_frame(*choice->unit);
}

std::optional<srv::HostVideoFrame> LocalAgentHostBackend::latest_h264_frame(std::string_view target_id,
                                                                            std::uint32_t after_seq) {
  return latest_video_frame(target_id, after_seq);
}

bool LocalAgentHostBackend::has_native_h264_ring(std::string_view) { return false; }
void LocalAgentHostBackend::request_h264_keyframe(std::string_view) { ++keyframe_request_epoch_; }
void LocalAgentHostBackend::set_h264_bitrate(std::string_view, std::uint32_t) {}
void LocalAgentHostBackend::set_h264_fps(std::string_view, std::uint32_t fps) {
  target_fps = std::clamp<std::uint32_t>(fps, 12, 144);
  capture().set_pace(std::min<std::uint32_t>(target_fps, 120));
}
void LocalAgentHostBackend::set_h264_max_height(std::string_view, std::uint32_t height) {
  max_video_height = height;
  auto& cap = capture();
  if (cap.max_height.exchange(height) != height) cap.wake_capture(cap.target_fps);
}
void LocalAgentHostBackend::set_preferred_stream_h264(std::string_view, bool on) { prefer_h264 = on; }
void LocalAgentHostBackend::set_preferred_stream_hevc(std::string_view, bool on) { prefer_hevc = on; }
wevi_zivara::rt::WatchCore* LocalAgentHostBackend::frame_notify() { return &capture().frame_signal(); }
std::optional<std::uint32_t> LocalAgentHostBackend::last_capture_tenths_ms(std::string_view) { return std::nullopt; }
std::optional<srv::HostAudioFrame> LocalAgentHostBackend::next_audio_frame(std::string_view, std::uint32_t) {
  return std::nullopt;
}

std::uint64_t LocalAgentHostBackend::targets_topology_epoch() {
  (void)desktop().list_monitors();
  return desktop().topology_epoch();
}

void LocalAgentHostBackend::wake_capture(std::string_view, std::uint32_t fps) {
  if (shield_paused) return;
  capture().wake_capture(std::clamp<std::uint32_t>(fps, 15, 144));
}

// ---------------------------------------------------------------- input

srv::HostStatus LocalAgentHostBackend::dispatch_input(std::string_view target_id, Packet packet) {
  if (shield_paused) return refuse_slot(kShieldPaused);
  if (packet.get<Packet::ReleaseAll>()) {
    release_all_held_desktop_inputs_with_force(false);
    ++input_events_received_;
    return {};
  }
  last_input_ms_ = now_ms();
  if (const auto* key = packet.get<Packet::HidKey>(); key && !is_lock_key(key->usage))
    (void)held_inputs_.with([&](std::set<std::uint16_t>& held) {
      if (key->pressed)
        held.insert(key->usage);
      else
        held.erase(key->usage);
    });
  const auto monitor = resolve_desktop_monitor(target_id);
  // Nothing to inject into: said so rather than counted as delivered.
  if (!monitor) return refuse_slot(kNoInputDisplay);
  auto result = desktop_input_state_.with(
      [&](DesktopInputState& state) { return input().dispatch_input(*monitor, state, packet); });
  if (result && !*result) return std::unexpected(result->error());
  ++input_events_received_;
  return {};
}

void LocalAgentHostBackend::release_all_held_desktop_inputs_with_force(bool force) {
  if (!is_desktop_os()) return;
  const std::vector<std::uint16_t> keys = held_inputs_
                                              .with([](std::set<std::uint16_t>& held) {
                                                std::vector<std::uint16_t> out(held.begin(), held.end());
                                                held.clear();
                                                return out;
                                              })
                                              .value_or(std::vector<std::uint16_t>{});
  bool something = !keys.empty();
  const auto monitor = resolve_desktop_monitor("display-0");
  (void)desktop_input_state_.with([&](DesktopInputState& state) {
    something = something || state.held_buttons != 0 || state.touch_down || state.held_modifiers != 0;
    state.touch_down = false;
    if (!monitor) {
      state.held_buttons = 0;
      state.held_modifiers = 0;
      return;
    }
    for (const std::uint16_t usage : keys)
      (void)input().dispatch_input(*monitor, state, Packet(Packet::HidKey{usage, false, 0, 0}));
    if (state.held_buttons != 0) (void)input().dispatch_input(*monitor, state, Packet(Packet::Pointer{true, 0, 0, 0}));
    state.held_modifiers = 0;
  });
  if (force || something) input().release_all_modifiers();
  last_input_ms_ = 0;
}

std::size_t LocalAgentHostBackend::held_input_count() {
  return held_inputs_.with([](const auto& h) { return h.size(); }).value_or(0);
}

// ---------------------------------------------------------------- cursor, combos

std::optional<srv::HostCursorShape> LocalAgentHostBackend::latest_cursor_shape(std::string_view) {
  if (shield_paused) return std::nullopt;
  const auto c = cursor().current_cursor_shape();
  return srv::HostCursorShape{c.hot_x, c.hot_y, c.shape, c.visible};
}

void LocalAgentHostBackend::switch_cursor_capture(bool on) {
  auto& cap = capture();
  if (cap.cursor_in_video.exchange(on) != on) cap.request_h264_keyframe();
}

void LocalAgentHostBackend::set_cursor_capture(std::string_view, bool capture_cursor) {
  switch_cursor_capture(capture_cursor);
}

srv::HostResult<std::string> LocalAgentHostBackend::send_key_combo(std::string_view, std::string_view combo) {
  if (shield_paused) return refuse_slot(kShieldPaused);
  std::string folded(uni::trim_white_space(combo));
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (folded == "release_all" || folded == "release_all_modifiers") {
    release_all_held_desktop_inputs_with_force(true);
    return std::string("released all modifiers");
  }
  return input().send_key_combo(combo);
}

srv::HostResult<srv::UiTree> LocalAgentHostBackend::inspect_ui_tree(std::string_view target_id, bool, std::uint16_t,
                                                                    std::uint8_t) {
  if (shield_paused) return refuse_slot("AGENT_SHIELD_PAUSED: remote hosting is paused");
  if (resolve_desktop_monitor(target_id))
    return refuse_slot("CAPABILITY_UNSUPPORTED: semantic UI tree is not exposed on this desktop environment");
  return refuse_slot("CAPABILITY_UNSUPPORTED: no active desktop monitor available");
}

std::optional<wevi_proto::ZivaraSystemTelemetry> LocalAgentHostBackend::system_telemetry(std::string_view target) {
  if (shield_paused) return std::nullopt;
  const auto lock = query_host_lock_state(target);
  const auto terminals = static_cast<std::uint32_t>(pty_manager_ ? pty_manager_->active_count() : 0);
  return wevi_zivara::pty::collect_host_system_telemetry(terminals, lock.known && lock.locked);
}

// ---------------------------------------------------------------- blackout, clipboard

srv::HostStatus LocalAgentHostBackend::set_blackout_keepawake(std::string_view, bool enabled) {
  if (shield_paused) return refuse_slot(kShieldPaused);
  const std::size_t changed = desktop().set_privacy_blackout(enabled);
  // An answer of success with nothing dimmed would leave the screen showing.
  if (enabled && changed == 0) {
    privacy_blackout = false;
    notify_guard_ui_changed();
    return refuse_slot(kBlackoutUnavailable);
  }
  privacy_blackout = enabled;
  notify_guard_ui_changed();
  return {};
}

srv::HostResult<std::string> LocalAgentHostBackend::get_clipboard(std::string_view) {
  if (shield_paused) return refuse_slot(kShieldPaused);
  return desktop().get_clipboard();
}

srv::HostStatus LocalAgentHostBackend::set_clipboard(std::string_view, std::string_view text) {
  if (shield_paused) return refuse_slot(kShieldPaused);
  return desktop().set_clipboard(text);
}

// ---------------------------------------------------------------- displays

srv::HostResult<srv::DisplayModes> LocalAgentHostBackend::list_display_modes(std::string_view target_id) {
  const auto monitor = resolve_desktop_monitor(target_id);
  if (!monitor) return refuse_slot("找不到指定的被控显示器");
  auto listing = desktop().list_monitor_display_modes(*monitor);
  srv::DisplayModes modes;
  modes.modes = std::move(listing.options);
  modes.current = wevi_proto::DisplayResolutionOption{listing.current.width, listing.current.height,
                                                      listing.current == listing.native};
  modes.original = wevi_proto::DisplayResolutionOption{listing.native.width, listing.native.height, true};
  return modes;
}

srv::HostResult<srv::DisplaySizeApplied> LocalAgentHostBackend::set_display_resolution(std::string_view target_id,
                                                                                       std::uint32_t width,
                                                                                       std::uint32_t height) {
  const auto monitor = resolve_desktop_monitor(target_id);
  if (!monitor) return refuse_slot("找不到指定的被控显示器");
  auto applied = desktop().set_monitor_display_resolution(*monitor, width, height);
  if (!applied) return std::unexpected(applied.error());
  stop_capture_run();
  capture().wake_capture(target_fps);
  return srv::DisplaySizeApplied{applied->width, applied->height};
}

srv::HostResult<std::string> LocalAgentHostBackend::create_virtual_display(std::uint32_t width, std::uint32_t height,
                                                                           std::uint32_t refresh, bool,
                                                                           std::optional<std::string_view>) {
  if (shield_paused) return refuse_slot(kShieldPaused);
  auto id = desktop().create_virtual_display(std::clamp<std::uint32_t>(width, 800, 3840),
                                             std::clamp<std::uint32_t>(height, 600, 2160),
                                             std::clamp<std::uint32_t>(refresh, 30, 144));
  if (!id) return id;
  capture().wake_capture(target_fps);
  return id;
}

srv::HostStatus LocalAgentHostBackend::remove_virtual_display(std::string_view id) {
  if (id == "all" || capture_target() == id) stop_capture_run();
  desktop().remove_virtual_display();
  capture().wake_capture(target_fps);
  return {};
}

}  // namespace wevi_zivara_app_lib::agent_host
