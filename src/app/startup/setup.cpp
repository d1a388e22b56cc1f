// The setup step, on the shell's main thread once its configured windows
// exist and before its loop runs.
#include <fmt/format.h>

#include "app/commands/connect/nic_hash_cache.hpp"
#include "app/commands/session_commands.hpp"
#include "app/hosting/hosting.hpp"
#include "app/mcp/http_endpoint.hpp"
#include "app/mcp_gui/gui_host.hpp"
#include "app/startup/crash_dialog.hpp"
#include "app/startup/frame_impl.hpp"
#include "app/state/ui_preferences.hpp"
#include "app/windows/secondary.hpp"
#include "proto/account/control_origin.hpp"
#include "proto/diag/diag.hpp"
#include "zivara/client/pending_auth.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/net_profile/cache.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara_app_lib::startup {
namespace {

constexpr std::string_view kHotUiPlatform = "linux-x64";

std::string cloud_base_address(const ZivaraAppState& state) {
  const auto configured = state.account.read([](const AccountSessionView& a) { return a.cloud_url; });
  if (configured && *configured) {
    std::string_view text = **configured;
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos) {
      const auto last = text.find_last_not_of(" \t\r\n");
      return std::string(text.substr(first, last - first + 1));
    }
  }
  return std::string(wevi_proto::cloud::BUILTIN_PUBLIC_API_BASE);
}

// PIN prompts go to the UI, and so does the end of their wait, which closes
// them ("zivara-auth-ended"); an agent's connect that must not wait is
// cancelled instead.
void install_auth_pending_notifier(shell::App& app) {
  wevi_zivara::client::set_auth_pending_notifier(std::make_shared<const wevi_zivara::client::AuthPendingNotifier>(
      [&app](const wevi_zivara::client::AuthPendingNotice& n) {
        if (n.ended) {
          app.post([&app, payload = n.to_json()] { app.emit("zivara-auth-ended", payload); });
          return;
        }
        if (n.attempt_id.starts_with("mcp-nowait-")) {
          if (!n.credential_accepted && !n.manual_approval_active)
            (void)wevi_zivara::client::cancel_pending_auth(n.attempt_id, n.host_id);
          return;
        }
        app.post([&app, payload = n.to_json()] { app.emit("zivara-auth-pending", payload); });
      }));
}

void manage_state(Frame& frame, const std::shared_ptr<ZivaraAppState>& state) {
  frame.handle.app().dispatcher().manage_state(state);
  frame.handle.manage_state(state);
  frame.desktop->manage_state(state);
}

void start_mcp_endpoint(Frame& frame, const std::shared_ptr<ZivaraAppState>& shared) {
  ZivaraAppState& state = *shared;
  auto engine = wevi_zivara::mcp_core::McpAdapterEngine::create(
      mcp::GuiMcpBackendHost::application(shared, desktop_tray::trusted_ui(*frame.desktop)));
  // The endpoint's accept task runs on the shell's runtime.
  const wevi_zivara::rt::RuntimeScope scope(frame.handle.runtime());
  state.mcp_http_port = mcp::spawn_mcp_http_server(engine, state.data_dir, kMcpHttpPort);
  (void)state.mcp_engine.with([&](auto& slot) { slot = engine; });
}

void resume_hosting(ZivaraAppState& state) {
  auto& host = *state.agent_host;
  if (!host.remember_hosting_state || !host.hosting_remembered) return;
  if (host.wrp_port != 0 && !host.shield_paused) return;
  if (auto resumed = commands::resume_agent_hosting_inner(state); !resumed)
    wevi_proto::diag::record_diag(wevi_proto::diag::DiagLevel::Warn, "net.env",
                                  "remembered hosting not resumed: " + resumed.error());
}

void build_main_window(Frame& frame, const ZivaraAppState& state, bool show) {
  if (frame.main_window.exists()) return;
  const auto built = windows::try_build_main_window_once(frame.main_window, show, std::nullopt);
  if (built) return;
  wevi_proto::diag::record_diag(
      wevi_proto::diag::DiagLevel::Warn, "webview2.init",
      fmt::format("initial main window creation deferred (transient={}, show={}): {}",
                  windows::is_transient_webview2_init_error(built.error()), show, built.error()));
  windows::ensure_main_window_async(frame.recovery(), state.data_dir, show, true);
}

void run_crash_dialog_branch(Frame& frame, const std::shared_ptr<ZivaraAppState>& state) {
  const UiPreferencesView prefs = load_ui_preferences(state->data_dir);
  const auto locale =
      frame.options.services->pending_crash_report_locale(explicit_crash_dialog_file(), state->data_dir);
  manage_state(frame, state);
  run_crash_dialog_setup(frame.handle, crash_dialog_look(prefs, locale), frame.schedule,
                         [&frame](int code) { (void)frame.events->request_exit(code); });
}

}  // namespace

void run_setup_step(Frame& frame, const GuiLaunchOptions& o) {
  shell::App& app = frame.handle.app();
  const auto data_dir = wevi_zivara::vault::resolve_zivara_data_dir();
  const auto state = ZivaraAppState::with_data_dir_opts(data_dir ? *data_dir : std::filesystem::path(), true);
  if (o.crash_dialog_mode) return run_crash_dialog_branch(frame, state);
  state->last_lan_fingerprint.store(commands::nic_hash_cache::compute_local_nic_hash_uncached());

  const asio::any_io_executor& runtime = frame.handle.runtime();
  {
    const wevi_zivara::rt::RuntimeScope scope(runtime);  // the prefetch becomes a task of the shell's runtime
    frame.options.services->spawn_background_ui_ota_prefetch(wevi_proto::cloud::BUILTIN_PUBLIC_API_BASE,
                                                             state->data_dir, kHotUiPlatform);
  }
  // Counted as running from here on: a connect's punch waits for it (briefly).
  wevi_zivara::net_profile::start_network_profile_refresh(cloud_base_address(*state));
  (void)commands::ensure_frame_ws_server(*state, runtime);
  install_auth_pending_notifier(app);
  state->agent_host->attach_app_hooks(desktop_tray::make_agent_host_hooks(*frame.desktop));

  if (!o.package_paths.empty())
    (void)state->pending_package_paths.with(
        [&](auto& list) { list.insert(list.end(), o.package_paths.begin(), o.package_paths.end()); });
  bool show = true;
  if (!o.launch) {
    show = !(o.start_hidden && (o.login_window_agent || state->agent_host->silent_autostart));
    if (!show && app.has_window(windows::kMainLabel)) (void)app.hide(windows::kMainLabel);
  } else if (o.launch->standalone) {
    if (app.has_window(windows::kMainLabel)) (void)app.hide(windows::kMainLabel);
    app.post([&frame, launch = *o.launch] { (void)windows::spawn_standalone_zivara_window(frame.handle, launch); });
    show = false;
  } else {
    (void)state->pending_launch.with([&](auto& slot) { slot = *o.launch; });
  }

  manage_state(frame, state);
  if (!o.login_window_agent) {
    start_mcp_endpoint(frame, state);
    resume_hosting(*state);
    desktop_tray::setup_desktop_tray(*frame.desktop);
    desktop_tray::refresh_desktop_tray_and_guard(*frame.desktop);
    build_main_window(frame, *state, show);
  }
  frame.watcher->start();
}

}  // namespace wevi_zivara_app_lib::startup
