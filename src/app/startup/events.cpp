#include "app/startup/events.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/desktop_host/desktop.hpp"
#include "app/desktop_tray/desktop.hpp"
#include "app/pointer_lock/pointer_lock.hpp"
#include "app/startup/entry.hpp"
#include "app/windows/secondary.hpp"
#include "zivara/client/client.hpp"

namespace wevi_zivara_app_lib::startup {
namespace {

using desktop_tray::ALLOW_APP_EXIT;

bool is_remote_label(std::string_view label) { return label.starts_with("zivara-") || label.starts_with("vm-"); }

std::size_t live_sessions(const ZivaraAppState& state) {
  return state.clients->clients
      .read([](const auto& registry) {
        return static_cast<std::size_t>(std::ranges::count_if(
            registry, [](const auto& entry) { return entry.second && entry.second->is_connected(); }));
      })
      .value_or(0);
}

// Hosting on, or a controller still connected: quitting would end it.
bool hosting_in_use(ZivaraAppState& state) {
  const auto view = state.agent_host->status_view();
  return view.listening || !view.active_controllers.empty();
}

}  // namespace

ExitActions ExitActions::process() {
  return ExitActions{[] { pointer_lock::imp::restore_unconditional(); },
                     [] { (void)desktop_host::platform::process_desktop().set_privacy_blackout(false); },
                     [] { desktop_host::platform::process_desktop().restore_all_display_resolutions(); }};
}

FrameEvents::FrameEvents(windows::AppHandle& handle, ProcessServices& services, ExitActions actions,
                         std::function<void()> quit)
    : handle_(handle), services_(services), actions_(std::move(actions)), quit_(std::move(quit)) {}

void FrameEvents::attach() {
  shell::App& app = handle_.app();
  app.set_close_request_handler([this](std::string_view label) { return on_close_requested(label); });
  app.add_window_listener([this, &app](std::string_view label, shell::WindowEvent event) {
    if (event != shell::WindowEvent::Destroyed) return;
    on_destroyed(label);
    // The window is forgotten after its listeners: see then whether any is left.
    app.post([this, &app] {
      if (app.window_labels().empty()) (void)request_exit(std::nullopt);
    });
  });
}

bool FrameEvents::on_close_requested(std::string_view label) {
  if (label == kBannerLabel) {
    if (ALLOW_APP_EXIT) return true;
    (void)handle_.app().hide(label);
    return false;
  }
  actions_.release_pointer();
  if (ALLOW_APP_EXIT) return true;
  if (label == windows::kMainLabel) {
    ZivaraAppState* state = handle_.state();
    // Without a tray a hidden window could never come back: the close quits.
    const bool to_tray = !state || (state->agent_host->close_to_tray && desktop_tray::TRAY_AVAILABLE);
    if (state && !to_tray) {
      // Quitting would end hosting or drop live sessions without a word: the page asks first
      // (keep hosting with the window hidden or stop hosting and quit; quit and end the sessions,
      // keep running in the tray where there is one; or cancel) and answers, or closes again.
      const std::size_t live = live_sessions(*state);
      const bool hosting = hosting_in_use(*state);
      if (live > 0 || hosting) {
        (void)handle_.app().emit_to(label, desktop_tray::kMainCloseAskedEvent,
                                    fmt::format(R"({{"sessions":{},"tray":{},"hosting":{}}})", live,
                                                desktop_tray::TRAY_AVAILABLE.load(), hosting));
        return false;
      }
      ALLOW_APP_EXIT = true;
      mark_clean_exit();
      (void)request_exit(0);
      return true;
    }
    if (state) (void)state->clear_window_stream(windows::kMainLabel, std::nullopt);
    (void)handle_.app().hide(label);
    return false;
  }
  if (is_remote_label(label)) windows::on_standalone_zivara_window_closed(handle_, label);
  return true;
}

void FrameEvents::on_destroyed(std::string_view label) {
  if (label == kBannerLabel) return;
  actions_.release_pointer();
  if (label == kCrashDialogLabel) {
    (void)request_exit(0);
    return;
  }
  if (is_remote_label(label)) {
    windows::on_standalone_zivara_window_closed(handle_, label);
    return;
  }
  if (label == windows::kMainLabel)
    if (ZivaraAppState* state = handle_.state()) (void)state->clear_window_stream(windows::kMainLabel, std::nullopt);
}

bool FrameEvents::request_exit(std::optional<int> code) {
  if (!code && !ALLOW_APP_EXIT && !CRASH_DIALOG_ONLY_MODE) return false;
  // A second request while the process ends changes nothing.
  if (exiting_.exchange(true)) return true;
  exit_code_ = code.value_or(0);
  quit_();
  return true;
}

void FrameEvents::on_exit() {
  if (exited_.exchange(true)) return;
  actions_.release_pointer();
  mark_clean_exit();
  actions_.lift_blackout();
  actions_.restore_resolutions();
}

void FrameEvents::mark_clean_exit() {
  ZivaraAppState* state = handle_.state();
  if (!state || clean_marked_.exchange(true)) return;
  services_.mark_clean_process_exit(state->data_dir);
}

}  // namespace wevi_zivara_app_lib::startup
