/*
 * Creates the tray icon, carries out its menu choices, and keeps the tray, the windows and the
 * banner in step with the hosting state. A refresh is posted to the shell's main thread, where one
 * snapshot feeds the menu, the tooltip and the banner step. The menu is set again only when the
 * snapshot's hash differs from the last one stored, and menu actions clear that hash to force it.
 * Backend hooks and the trusted interface post their events and window requests the same way.
 * Callbacks and posted tasks hold the Desktop by reference, so it has to outlive them.
 */
#include "app/desktop_tray/desktop.hpp"

#include "app/autostart/autostart.hpp"
#include "app/hosting/hosting.hpp"
#include "proto/diag/diag.hpp"
#include "proto/json/writer.hpp"
#include "zivara/vault/data_dir.hpp"

namespace wevi_zivara_app_lib::desktop_tray {

std::atomic<std::uint64_t> LAST_TRAY_MENU_HASH{0};
std::atomic<bool> TRAY_AVAILABLE{false};

namespace {

constexpr std::string_view kGuardUpdatedEvent = "agent-host-guard-updated";
constexpr std::string_view kNavigateEvent = "navigate-main-section";

// Event payloads are JSON text, so a section name has to be written as a JSON string before it is
// emitted.
std::string json_string(std::string_view text) {
  std::string out;
  wevi_proto::json::Writer(out).string(text);
  return out;
}

void open_settings(Desktop& desktop) {
  if (desktop.services().open_settings_window) desktop.services().open_settings_window(kSettingsTitle);
}

// The refresh itself, on the main thread.
void refresh_now(Desktop& desktop) {
  const TrayStateSnapshot snapshot = take_tray_snapshot(desktop);
  const std::uint64_t hash = tray_snapshot_hash(snapshot);
  // The exchange stores the new hash and returns the old one in a single step. It stands first in
  // the condition, so the hash is stored even when there is no tray icon.
  if (LAST_TRAY_MENU_HASH.exchange(hash) != hash && desktop.app().has_tray(kTrayIconId)) {
    (void)desktop.app().set_tray_menu(kTrayIconId, tray_menu_items(snapshot));
    (void)desktop.app().set_tray_tooltip(kTrayIconId, tray_tooltip(snapshot));
  }
  // Sent even when the hash is unchanged. The banner step runs each time too, because it also
  // depends on the monitor and the main window's place, and it makes its own test for changes.
  desktop.app().emit(kGuardUpdatedEvent, "null");
  run_guard_banner_step(desktop, snapshot.active_count, snapshot.pending_label.has_value());
}

void rebuild(Desktop& desktop) {
  // With the hash cleared, the posted refresh sets the menu again even if the action changed
  // nothing, for example when switching autostart failed and the snapshot came out the same.
  LAST_TRAY_MENU_HASH = 0;
  refresh_desktop_tray_and_guard(desktop);
}

// An event to every window, from any thread.
void post_emit(Desktop& desktop, std::string_view event, const std::string& payload_json) {
  // The task may run after the caller has returned, so it owns copies of the event name and the
  // payload; a captured string_view could dangle by then.
  desktop.app().post([&desktop, event = std::string(event), payload_json] { desktop.app().emit(event, payload_json); });
}

class DesktopHostHooks final : public AgentHostHooks {
 public:
  explicit DesktopHostHooks(Desktop& desktop) : desktop_(desktop) {}
  void refresh_desktop_tray_and_guard() override { desktop_tray::refresh_desktop_tray_and_guard(desktop_); }
  void emit_ui_event(std::string_view event, const std::string& payload_json) override {
    desktop_.app().post(
        [&desktop = desktop_, event = std::string(event), payload_json] { desktop.app().emit(event, payload_json); });
  }
  bool is_autostart_enabled() override { return autostart::is_autostart_enabled(); }
  bool tray_available() override { return TRAY_AVAILABLE; }
  bool force_sign_out(std::string_view reason) override {
    // Without the service installed the answer is false, the same as when there is nothing to sign
    // out of.
    return desktop_.services().force_sign_out && desktop_.services().force_sign_out(reason);
  }

 private:
  Desktop& desktop_;
};

}  // namespace

Desktop::Desktop(shell::App& app, DesktopServices services) : app_(app), services_(std::move(services)) {
  // quit_app calls exit without testing it, so it must be filled here. The lambda refers to the
  // shell object itself, not to the constructor's parameter, and stays valid as long as the shell
  // does. This default drops the exit code.
  if (!services_.exit) services_.exit = [&app](int) { app.quit(); };
}

TrayStateSnapshot take_tray_snapshot(Desktop& desktop) {
  std::optional<AgentHostStatusView> view;
  // The view stays empty until a state is managed and has an agent host; tray_snapshot then gets
  // no view, only the autostart flag.
  if (ZivaraAppState* state = desktop.state(); state && state->agent_host) view = state->agent_host->status_view();
  return tray_snapshot(view, autostart::is_autostart_enabled());
}

std::pair<std::vector<TrayMenuItem>, std::string> build_tray_menu(Desktop& desktop) {
  const TrayStateSnapshot snapshot = take_tray_snapshot(desktop);
  return {tray_menu_items(snapshot), tray_tooltip(snapshot)};
}

void setup_desktop_tray(Desktop& desktop) {
  auto [items, tooltip] = build_tray_menu(desktop);
  shell::TrayIconRequest request;
  request.id = std::string(kTrayIconId);
  request.icon_name = "io.wevi.zivaraapp";
  request.menu = std::move(items);
  request.tooltip = std::move(tooltip);
  request.on_menu_item = [&desktop](const std::string& id) { handle_tray_menu_event(desktop, id); };
  if (auto created = desktop.app().create_tray(std::move(request)); !created) {
    // A missing tray is not fatal: the program goes on, and the backend learns of it through the
    // tray_available hook.
    TRAY_AVAILABLE = false;
    wevi_proto::diag::record_diag(wevi_proto::diag::DiagLevel::Warn, "net.env",
                                  "no tray icon (" + created.error() + "); closing the main window quits");
    return;
  }
  TRAY_AVAILABLE = true;
}

void refresh_desktop_tray_and_guard(Desktop& desktop) {
  desktop.app().post([&desktop] { refresh_now(desktop); });
}

void show_main_window(Desktop& desktop, std::optional<std::string> section) {
  shell::App& app = desktop.app();
  if (app.has_window(kMainLabel)) {
    (void)app.show(kMainLabel);
    (void)app.unminimize(kMainLabel);
    (void)app.focus(kMainLabel);
    // An existing window can be told its section at once. On the path below, the event waits for
    // the done callback, because before that there is no main window to receive it.
    if (section) app.emit(kNavigateEvent, json_string(*section));
    return;
  }
  std::filesystem::path data_dir;
  if (ZivaraAppState* state = desktop.state())
    data_dir = state->data_dir;
  else if (auto resolved = wevi_zivara::vault::resolve_zivara_data_dir())
    data_dir = *resolved;
  if (!desktop.services().create_main_window) return;
  desktop.services().create_main_window(data_dir, [&desktop, section = std::move(section)] {
    if (section) desktop.app().emit(kNavigateEvent, json_string(*section));
  });
}

void hide_main_window(Desktop& desktop) {
  if (ZivaraAppState* state = desktop.state()) (void)state->clear_window_stream(kMainLabel, std::nullopt);
  (void)desktop.app().hide(kMainLabel);
}

void quit_app(Desktop& desktop) {
  // Set before the exit service is called, so that the exit request it leads to is honoured.
  ALLOW_APP_EXIT = true;
  // The mark needs the state's data folder, so it is skipped while no state is managed.
  if (ZivaraAppState* state = desktop.state(); state && desktop.services().mark_clean_exit)
    desktop.services().mark_clean_exit(state->data_dir);
  desktop.services().exit(0);
}

void stop_hosting_and_quit(Desktop& desktop) {
  if (ZivaraAppState* state = desktop.state())
    (void)commands::stop_all_agent_sessions_inner(*state, "main_window_closed");
  quit_app(desktop);
}

void handle_tray_menu_event(Desktop& desktop, std::string_view id) {
  ZivaraAppState* state = desktop.state();
  if (id == "tray_open") {
    show_main_window(desktop, std::nullopt);
  } else if (id == "tray_quit") {
    quit_app(desktop);
  } else if (id == "tray_settings") {
    open_settings(desktop);
  } else if (id == "tray_autostart") {
    (void)autostart::set_autostart_enabled(!autostart::is_autostart_enabled());
    rebuild(desktop);
    desktop.app().emit(kGuardUpdatedEvent, "null");
  } else if (id == "tray_disconnect") {
    if (state) {
      auto& host = *state->agent_host;
      // Read before the disconnect, so the decision to start the listener rests on the value from
      // before that call. The listener is started only if hosting was not paused and wrp_port is
      // 0.
      const bool paused = host.shield_paused;
      host.disconnect_active_controllers("tray_manual_disconnect");
      if (!paused && host.wrp_port == 0) (void)host.start_lan_listener(commands::kHostListenPort);
      host.notify_guard_ui_changed();
      (void)host.status_view();  // renews an expired dynamic token
    }
    rebuild(desktop);
  } else if (id == "tray_toggle_host") {
    bool resume_failed = false;
    if (state) {
      // The direction comes from the live status, not from the menu's text, so a click on an
      // outdated menu still reverses the real state. A failed resume opens the settings window
      // after the rebuild.
      if (state->agent_host->status_view().listening)
        (void)commands::stop_all_agent_sessions_inner(*state, "tray_pause_hosting");
      else
        resume_failed = !commands::resume_agent_hosting_inner(*state);
    }
    rebuild(desktop);
    if (resume_failed) open_settings(desktop);
  } else if (id == "tray_close_to_tray") {
    if (state) {
      auto& host = *state->agent_host;
      bool on = host.close_to_tray;
      // Flips the flag without losing a change from another thread. If on is false but the flag
      // has just become true, the exchange fails and loads true into on, and the next try stores
      // false. The weak form may also fail for no reason, which the loop absorbs.
      while (!host.close_to_tray.compare_exchange_weak(on, !on)) {
      }
      host.persist_security_settings();
      host.notify_guard_ui_changed();
    }
    rebuild(desktop);
    desktop.app().emit(kGuardUpdatedEvent, "null");
  }
}

std::shared_ptr<AgentHostHooks> make_agent_host_hooks(Desktop& desktop) {
  return std::make_shared<DesktopHostHooks>(desktop);
}

mcp::TrustedUi trusted_ui(Desktop& desktop) {
  mcp::TrustedUi ui;
  ui.emit = [&desktop](std::string_view event, const std::string& payload_json) {
    post_emit(desktop, event, payload_json);
  };
  ui.show_main_window = [&desktop](std::string section) {
    desktop.app().post([&desktop, section = std::move(section)] { show_main_window(desktop, section); });
  };
  return ui;
}

}  // namespace wevi_zivara_app_lib::desktop_tray
