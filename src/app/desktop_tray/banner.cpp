// The host-guard banner: a small always-on-top window at the top-right corner of the
// work area (the bottom-right one when the main window's buttons are up there) while
// somebody controls this computer or waits for approval; created on first need, then
// only resized, moved, shown and hidden.
#include <atomic>

#include "app/desktop_tray/desktop.hpp"
#include "app/desktop_tray/guard_geometry.hpp"
#include "app/state/ui_preferences.hpp"

namespace wevi_zivara_app_lib::desktop_tray {

namespace {

constexpr std::string_view kBannerLabel = "host-guard-banner";

std::atomic<bool> WAS_GUARD_VISIBLE{false}, WAS_PENDING_APPROVAL{false}, GUARD_COLLAPSED{false}, GUARD_SPAWNING{false};
std::atomic<std::uint64_t> LAST_GUARD_WORK_HASH{0};

// The title in the windows' language, read afresh each time the banner shows.
std::string_view current_title(const Desktop& desktop) {
  const ZivaraAppState* state = desktop.state();
  return guard_banner_title(state && ui_speaks_chinese(load_ui_preferences(state->data_dir)));
}

context::WindowEntry banner_entry(GuardSize size, std::string_view title) {
  context::WindowEntry e;
  e.label = kBannerLabel;
  e.page = "index.html?view=host-guard";
  e.title = title;
  e.width = size.width;
  e.height = size.height;
  e.resizable = false;
  e.decorations = false;
  e.always_on_top = true;
  e.visible_on_all_workspaces = true;
  e.skip_taskbar = true;
  e.focus = false;
  e.focusable = false;
  return e;
}

// Hidden, and the main window below drawn again: without a compositor the area
// the banner left kept its picture until the main window was raised.
void hide_banner(shell::App& app) {
  (void)app.hide(kBannerLabel);
  if (app.has_window(kMainLabel)) (void)app.redraw(kMainLabel);
}

std::optional<shell::Monitor> resolve_target_monitor(shell::App& app) {
  const auto monitors = app.monitors();
  for (const auto& m : monitors)
    if (m.primary) return m;
  if (!monitors.empty()) return monitors.front();
  return std::nullopt;
}

std::optional<shell::Monitor> window_monitor(shell::App& app) {
  if (auto m = app.current_monitor(kBannerLabel)) return m;
  return resolve_target_monitor(app);
}

double window_scale(shell::App& app) { return app.scale_factor(kBannerLabel).value_or(1); }

// A window's outer rectangle in physical pixels.
std::optional<shell::Rect> outer_physical(shell::App& app, std::string_view label = kBannerLabel) {
  const auto r = app.outer_rect(label);
  if (!r) return std::nullopt;
  const double s = app.scale_factor(label).value_or(1);
  return shell::Rect{shell::round_to_i32(r->x * s), shell::round_to_i32(r->y * s), shell::round_to_i32(r->width * s),
                     shell::round_to_i32(r->height * s)};
}

// The main window's rectangle while it is shown: the banner keeps off its buttons.
std::optional<shell::Rect> shown_main_window(shell::App& app) {
  if (!app.has_window(kMainLabel) || app.is_visible(kMainLabel) != true) return std::nullopt;
  return outer_physical(app, kMainLabel);
}

void move_physical(shell::App& app, std::pair<int, int> at) {
  const double s = window_scale(app);
  (void)app.set_position(kBannerLabel, shell::round_to_i32(at.first / s), shell::round_to_i32(at.second / s));
}

void anchor_guard_window(shell::App& app, GuardSize size) {
  const auto monitor = window_monitor(app);
  if (!monitor) return;
  const auto outer = outer_physical(app);
  move_physical(
      app, place_banner(*monitor, size, outer ? std::optional(outer->width) : std::nullopt, shown_main_window(app)));
}

void place_and_show(const Desktop& desktop, shell::App& app, GuardSize size) {
  (void)app.set_title(kBannerLabel, current_title(desktop));
  (void)app.set_size(kBannerLabel, size.width, size.height);
  anchor_guard_window(app, size);
  (void)app.set_always_on_top(kBannerLabel, true);
  (void)app.show(kBannerLabel);
  // A window made at a given place takes later moves while hidden as hints only
  // (GTK): moved again once shown, it goes where it was asked to.
  anchor_guard_window(app, size);
}

void create_banner(Desktop& desktop, GuardSize size) {
  shell::App& app = desktop.app();
  if (app.has_window(kBannerLabel)) {
    GUARD_SPAWNING = false;
    place_and_show(desktop, app, size);
    return;
  }
  // Made in its place: mapped at the screen's corner first and then moved, it left
  // its empty picture on the main window below.
  context::WindowEntry entry = banner_entry(size, current_title(desktop));
  if (const auto monitor = resolve_target_monitor(app)) {
    const auto at = place_banner(*monitor, size, std::nullopt, shown_main_window(app));
    entry.x = at.first / monitor->scale;
    entry.y = at.second / monitor->scale;
  }
  const auto built = app.open_window(shell::WindowRequest{entry, std::string(kBannerLabel), std::nullopt});
  GUARD_SPAWNING = false;
  if (!built) return;  // the next banner step tries again
  // What to show may have gone while the window was being made.
  ZivaraAppState* state = desktop.state();
  std::optional<AgentHostStatusView> view;
  if (state && state->agent_host) view = state->agent_host->status_view();
  if (!view || (view->active_controllers.empty() && !view->pending_approval)) {
    WAS_GUARD_VISIBLE = false;
    WAS_PENDING_APPROVAL = false;
    hide_banner(app);
    return;
  }
  place_and_show(desktop, app, guard_size(view->pending_approval.has_value(), GUARD_COLLAPSED));
}

}  // namespace

std::string_view guard_banner_title(bool chinese) {
  return chinese ? "Wevi 远程安全提示" : "Wevi Zivara · Remote security notice";
}

void run_guard_banner_step(Desktop& desktop, std::size_t active_count, bool approval_pending) {
  shell::App& app = desktop.app();
  if (active_count == 0 && !approval_pending) {
    WAS_GUARD_VISIBLE = false;
    WAS_PENDING_APPROVAL = false;
    GUARD_COLLAPSED = false;
    if (app.has_window(kBannerLabel)) hide_banner(app);
    return;
  }
  if (approval_pending) GUARD_COLLAPSED = false;
  const GuardSize size = guard_size(approval_pending, GUARD_COLLAPSED);
  const std::uint64_t key = work_area_key(resolve_target_monitor(app), shown_main_window(app));
  const bool was_visible = WAS_GUARD_VISIBLE.exchange(true);
  const bool was_pending = WAS_PENDING_APPROVAL.exchange(approval_pending);
  const std::uint64_t previous_key = LAST_GUARD_WORK_HASH.exchange(key);
  if (app.has_window(kBannerLabel)) {
    if (key != previous_key || !was_visible || was_pending != approval_pending) place_and_show(desktop, app, size);
    return;
  }
  if (GUARD_SPAWNING.exchange(true)) return;  // a creation is on its way
  app.post([&desktop, size] { create_banner(desktop, size); });
}

void set_guard_window_collapsed(Desktop& desktop, bool collapsed) {
  shell::App& app = desktop.app();
  bool pending = false;
  if (ZivaraAppState* state = desktop.state(); state && state->agent_host)
    pending = state->agent_host->current_pending_approval_view().has_value();
  GUARD_COLLAPSED = collapsed && !pending;
  if (!app.has_window(kBannerLabel)) return;
  const GuardSize size = guard_size(pending, GUARD_COLLAPSED);
  const auto monitor = window_monitor(app);
  const double scale = monitor ? monitor->scale : 1.0;
  const auto outer = outer_physical(app);
  (void)app.set_size(kBannerLabel, size.width, size.height);
  if (outer)
    move_physical(app, keep_right_edge(*outer, size.width, scale, monitor));
  else
    anchor_guard_window(app, size);
}

}  // namespace wevi_zivara_app_lib::desktop_tray
