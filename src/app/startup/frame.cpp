/*
 * Runs the graphical application from the parsed options to the end of the process. run_graphical
 * prepares the environment, settles which instance may run, starts the services and builds the
 * shell; a Frame then ties together window events, tray desktop and watcher, and the commands are
 * installed before the windows open. Work coming from other threads is posted to the shell's main
 * thread, where the windows are handled. Every way out, early or after the main loop, goes through
 * end_process, so destructors of the objects on run_graphical's stack do not run.
 */
#include "app/startup/frame.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/steady_timer.hpp>

#include "app/commands/account/account_commands.hpp"
#include "app/commands/account/sign_out.hpp"
#include "app/commands/adapters.hpp"
#include "app/commands/cloud/cloud_commands.hpp"
#include "app/commands/connect/direct_commands.hpp"
#include "app/commands/connect/host_commands.hpp"
#include "app/commands/connect/relay_commands.hpp"
#include "app/commands/session/file_commands.hpp"
#include "app/commands/session/forward_commands.hpp"
#include "app/commands/session/remote_file_commands.hpp"
#include "app/commands/session/stream_commands.hpp"
#include "app/commands/session/terminal_target_install.hpp"
#include "app/commands/settings/crash_commands.hpp"
#include "app/commands/settings/settings_install.hpp"
#include "app/context/asset_table.hpp"
#include "app/desktop_host/desktop.hpp"
#include "app/desktop_tray/desktop.hpp"
#include "app/mcp_gui/gateway_status.hpp"
#include "app/ota_updater/core_patch.hpp"
#include "app/ota_updater/weviota_scheme.hpp"
#include "app/pointer_lock/pointer_lock.hpp"
#include "app/pointer_lock/pointer_lock_command.hpp"
#include "app/qr_login/qr_commands.hpp"
#include "app/shell/render_node.hpp"
#include "app/startup/entry.hpp"
#include "app/startup/environment.hpp"
#include "app/startup/frame_impl.hpp"
#include "app/startup/handoff/handoff.hpp"
#include "app/startup/host_ui.hpp"
#include "app/startup/process.hpp"
#include "app/windows/secondary.hpp"
#include "app/windows/window_commands.hpp"
#include "proto/diag/diag.hpp"
#include "proto/policy/runtime_version.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/vault/data_dir.hpp"

namespace wevi_zivara_app_lib::startup {
namespace {

constexpr std::chrono::milliseconds kRelaunchWait{650};
constexpr std::size_t kRuntimeThreads = 2;

// _exit skips static destructors, atexit handlers and the flushing of stdio, so the streams are
// flushed by hand first; otherwise buffered output, such as the "already running" line sent to a
// pipe, would be lost.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  ::_exit(status);
}

// Before the shell: the services a full instance starts.
void start_process_services(ProcessServices& services, const std::filesystem::path& data_dir) {
  services.init_hot_ui_on_startup(data_dir);
  const std::string version = wevi_proto::policy::app_display_version();
  // Has to come before the record_diag call below, which writes through this logger.
  wevi_proto::diag::init_diagnostic_logger(kProductKey, version, data_dir);
  const auto lan_ips = wevi_zivara::ifaces::detect_local_lan_ips(kLanProbePort);
  const auto egress = wevi_zivara::ifaces::find_primary_physical_egress_v4_if_tun_active();
  // Without an active tunnel egress is empty, and the record ends in "tun_active=false
  // phys_egress=None".
  wevi_proto::diag::record_diag(
      wevi_proto::diag::DiagLevel::Info, "net.env",
      fmt::format("flavor=Full lan_ips=[{}] tun_active={} phys_egress={}", fmt::join(lan_ips, ", "), egress.has_value(),
                  egress ? wevi_zivara::ws::format_bind_choice(*egress) : std::string("None")));
  // The watchdog is started only when installing the hooks yields a path, which it is given to
  // work with.
  if (const auto path = services.init_in_process_crash_hooks(kProductKey, version, data_dir))
    services.spawn_detached_crash_watchdog(*path);
}

// SIGTERM, SIGINT and SIGHUP wake the main loop through a pipe: the process
// then ends in order (pointer lock, clean-exit mark, blackout, resolutions)
// before the signal ends it.
void watch_graceful_exit(Frame& frame) {
  int fds[2];
  // Non-blocking, so that a write to a full pipe returns at once instead of stalling the writer.
  // If no pipe can be made, the run goes on without this wake-up.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  g_unix_fd_add(
      fds[0], G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto& f = *static_cast<Frame*>(data);
        // request_exit(0) carries a code and would pass without the flag; the flag is for close
        // requests that arrive meanwhile, which then close their window instead of hiding it.
        desktop_tray::ALLOW_APP_EXIT = true;
        (void)f.events->request_exit(0);
        // The bytes in the pipe are never read, so it stays readable. Keeping the source would
        // call this again on every turn of the loop, and one request is enough.
        return G_SOURCE_REMOVE;
      },
      &frame);
  frame.options.services->set_graceful_exit_wakeup(fds[1]);
}

// Waits on the runtime's threads but runs the work on the main thread, so callers may touch
// windows in it. The app is held by reference and must outlive the pending timers.
windows::Scheduler main_thread_scheduler(shell::App& app, asio::any_io_executor runtime) {
  return [&app, runtime](std::chrono::milliseconds delay, std::function<void()> work) {
    auto timer = std::make_shared<asio::steady_timer>(runtime, delay);
    // The handler holds the timer it waits on: without that copy the timer would be destroyed when
    // this function returns, and the wait cancelled.
    timer->async_wait([timer, &app, work = std::move(work)](const std::error_code&) { app.post(work); });
  };
}

// The account commands' window side: events and the main window brought
// forward, each posted to the main thread.
commands::AccountEnv account_env(shell::App& app) {
  commands::AccountEnv env;
  env.emit = [&app](std::string_view event, const std::string& payload) {
    // The event name arrives as a view that may be gone by the time the main thread gets here, so
    // the closure takes its own string.
    app.post([&app, event = std::string(event), payload] { app.emit(event, payload); });
  };
  env.focus_main_window = [&app] {
    app.post([&app] {
      // Checked inside the posted work, not before posting, because the window can go away in
      // between.
      if (!app.has_window(desktop_tray::kMainLabel)) return;
      (void)app.unminimize(desktop_tray::kMainLabel);
      (void)app.show(desktop_tray::kMainLabel);
      (void)app.focus(desktop_tray::kMainLabel);
    });
  };
  return env;
}

// The settings commands' process side: events, the crash dialog's file and
// mode, the relaunch and the exit (posted to the main thread).
commands::SettingsEnv settings_env(Frame& frame) {
  shell::App& app = frame.handle.app();
  commands::SettingsEnv env;
  env.emit = [&app](std::string_view event, const std::string& payload) {
    app.post([&app, event = std::string(event), payload] { app.emit(event, payload); });
  };
  env.explicit_crash_file = [] { return explicit_crash_dialog_file(); };
  env.crash_dialog_only = [] { return CRASH_DIALOG_ONLY_MODE.load(); };
  env.relaunch = [] { commands::relaunch_clean_main_executable(); };
  env.exit_app = [&frame, &app](int code) {
    // Set at once on the calling thread, before the exit is posted, so a close handled in between
    // is no longer turned into hiding.
    desktop_tray::ALLOW_APP_EXIT = true;
    app.post([&frame, code] { (void)frame.events->request_exit(code); });
  };
  env.update.official_bases = frame.options.update_bases;
  env.update.authority_key_override = frame.options.update_authority_key;
  return env;
}

// Needs a fully built Frame, since the desktop is dereferenced here. The closures keep references
// to the app and the frame, so both must stay in place while commands can arrive.
void install_commands(Frame& frame) {
  shell::App& app = frame.handle.app();
  commands::AdapterEnv env;
  env.runtime = frame.handle.runtime();
  env.gateway_status = mcp::gateway_status_answer;
  env.emit = [&app](std::string_view event, const std::string& payload) {
    app.post([&app, event = std::string(event), payload] { app.emit(event, payload); });
  };
  (void)commands::install_direct_connect_commands(app.dispatcher(), env);
  // Takes its copies of the runtime and the emitter now, because env is moved into the state
  // adapters further down.
  commands::SessionEnv session;
  session.runtime = env.runtime;
  session.emit = env.emit;
  session.windows = std::make_shared<windows::ShellWindowControl>(app);
  session.host_ui = host_ui_hooks(frame.handle, *frame.desktop);
  (void)commands::install_state_adapters(app.dispatcher(), std::move(env));
  (void)commands::install_session_stream_commands(app.dispatcher(), session);
  (void)commands::install_session_terminal_target_commands(app.dispatcher());
  (void)commands::install_session_file_commands(app.dispatcher(), session);
  (void)commands::install_session_forward_commands(app.dispatcher());
  (void)commands::install_session_remote_file_commands(app.dispatcher());
  (void)commands::install_connection_host_commands(app.dispatcher(), {host_ui_hooks(frame.handle, *frame.desktop)});
  (void)commands::install_relay_connect_commands(app.dispatcher());
  (void)commands::install_cloud_account_commands(app.dispatcher());
  (void)mcp::install_gateway_adapters(app.dispatcher());
  (void)windows::install_window_commands(app.dispatcher(), frame.handle, *frame.desktop);
  (void)pointer_lock::install_pointer_lock_command(app.dispatcher(), app);
  (void)commands::install_account_commands(app.dispatcher(), account_env(app));
  (void)commands::install_settings_commands(app.dispatcher(), settings_env(frame));
  qr_login::QrLoginEnv qr;
  qr.account = account_env(app);
  (void)qr_login::install_qr_login_commands(app.dispatcher(), std::move(qr));
}

}  // namespace

// The order of the body matters: the desktop's services call into events, and the watcher takes a
// reference to the desktop. The closures capture this, so a Frame must not be moved or copied once
// built.
Frame::Frame(shell::App& app, asio::any_io_executor runtime, const FrameOptions& opts)
    : options(opts), handle(app, runtime), main_window(app), schedule(main_thread_scheduler(app, runtime)) {
  events = std::make_unique<FrameEvents>(handle, *options.services, ExitActions::process(), [&app] { app.quit(); });
  desktop_tray::DesktopServices services;
  services.open_settings_window = [this](std::string_view title) {
    (void)windows::spawn_settings_window(handle, title);
  };
  services.create_main_window = [this](const std::filesystem::path& data_dir, std::function<void()> done) {
    // done is called whatever the outcome flag says, so a caller waiting for the window also hears
    // of a failure; an empty done is allowed.
    windows::ensure_main_window_async(recovery(), data_dir, true, false, [done = std::move(done)](bool) {
      if (done) done();
    });
  };
  // The path is ignored: FrameEvents takes the data directory from the managed state, does nothing
  // without one, and marks only once.
  services.mark_clean_exit = [this](const std::filesystem::path&) { events->mark_clean_exit(); };
  services.exit = [this](int code) { (void)events->request_exit(code); };
  // Run on the main thread, after the phone's request has been answered: the
  // sign-out ends the very session that asked for it.
  services.force_sign_out = [this, &app](std::string_view reason) {
    if (!handle.state()) return false;
    app.post([this, reason = std::string(reason)] {
      if (ZivaraAppState* state = handle.state()) (void)commands::force_sign_out_state(*state, reason);
    });
    // True means the sign-out was queued, not that it has happened. The state is looked up again
    // when the posted work runs.
    return true;
  };
  desktop = std::make_unique<desktop_tray::Desktop>(app, std::move(services));
  watcher = std::make_unique<Watcher>(handle, *desktop, options.watcher);
}

// Does not return to its caller: it ends with 0 when another instance runs, 1 without a data
// directory or display, 101 when the shell cannot be built, and otherwise with the exit code that
// FrameEvents recorded.
void run_graphical(GuiStart start, const FrameOptions& options) {
  const GuiLaunchOptions& o = start.options;
  if (start.relaunch) std::this_thread::sleep_for(kRelaunchWait);
  // Both rules call setenv, which must not race with getenv on another thread, so they come before
  // the services and the runtime are started.
  apply_dmabuf_rule();
  apply_cpu_painting_rule(shell::has_gpu_render_node());
  const auto data_dir = wevi_zivara::vault::resolve_zivara_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "wevi-remote: no data directory: %s\n", data_dir.error().c_str());
    end_process(1);
  }
  // The crash dialog skips this whole block: it neither takes the single-instance lock nor starts
  // services or a watchdog, and can therefore run beside a normal instance.
  if (!o.crash_dialog_mode) {
    // Restarted by an update: the old instance is on its way out; give it up to 10 s to let go.
    if (start.relaunch) (void)ota_updater::wait_for_instance_lock_free(*data_dir);
    auto& platform = desktop_host::platform::process_desktop();
    if (!platform.try_acquire_single_instance_or_signal_existing(*data_dir, false, start.arguments)) {
      // The running instance has only been woken so far. A start with, say, a package file leaves
      // it a handoff too; a plain start has nothing to pass on.
      if (o.launch || !o.package_paths.empty())
        write_second_instance_handoff(*data_dir, WakeArgs{o.launch, o.package_paths});
      // A person who started the program again sees why no new window came: the running one
      // was woken (an autostart at login wakes nobody).
      const bool autostart = std::ranges::find(start.arguments, std::string("--autostart")) != start.arguments.end();
      std::printf("Wevi Zivara is already running for %s%s\n", data_dir->c_str(),
                  autostart ? "." : "; its window was brought to the front.");
      end_process(0);
    }
    // A login window agent still has to win the instance lock above, but runs without these
    // services.
    if (!o.login_window_agent) start_process_services(*options.services, *data_dir);
  }

  // Unlike gtk_init, this reports failure instead of ending the process itself, so the message
  // below can be printed. It comes after the instance check, so a second start without a display
  // can still wake the first.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "wevi-remote: cannot open the display (is DISPLAY set?)\n");
    end_process(1);
  }
  wevi_zivara::rt::Runtime runtime{kRuntimeThreads};
  shell::ShellOptions shell_options;
  shell_options.assets = options.assets ? options.assets : &context::embedded_assets();
  shell_options.runtime = runtime.executor();
  shell_options.hot_ui_scheme = [dir = *data_dir](std::string_view method, std::string_view uri) {
    auto r = ota_updater::handle_weviota_uri_request(dir, method, uri);
    return shell::SchemeAnswer{r.status, std::move(r.headers), std::move(r.body)};
  };
  auto app = shell::App::create(std::move(shell_options));
  if (!app) {
    std::fprintf(stderr, "wevi-remote: the application could not be built: %s\n", app.error().c_str());
    end_process(101);
  }
  // The caller's last chance to adjust the shell before handlers, commands and windows exist.
  if (options.prepare_shell) options.prepare_shell(**app);
  Frame frame(**app, runtime.executor(), options);
  // Attached before any window opens, so no close or destroy goes by unhandled.
  frame.events->attach();
  watch_graceful_exit(frame);
  pointer_lock::imp::release_on_window_events(**app);
  // Done before the configured windows open, so that a page's first call already finds its
  // command. The setup step follows the windows because its crash-dialog branch hides a main
  // window that is already there.
  install_commands(frame);
  (*app)->open_configured_windows();
  run_setup_step(frame, o);
  (*app)->run();
  // The loop has ended, whichever request stopped it. This releases the pointer, marks the clean
  // exit, lifts the blackout and restores the resolutions, in that order.
  frame.events->on_exit();
  // Flushed here as well as in end_process, because after a signal the next call may end the
  // process itself.
  std::fflush(nullptr);
  options.services->finish_graceful_exit();
  end_process(frame.events->exit_code());
}

// The closure holds the options by reference, so they must live for the whole run. Its int is
// never produced, as run_graphical ends the process.
int run_process(int argc, char** argv, const std::function<int()>& front_end, const FrameOptions& options) {
  return run_process_modes(argc, argv, front_end, *options.services,
                           [&options](GuiStart start) -> int { run_graphical(std::move(start), options); });
}

}  // namespace wevi_zivara_app_lib::startup
