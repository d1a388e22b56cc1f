// The services of the hot UI bundle, self-update and the crash guard that the
// start-up, the setup step and the exit call. Each does nothing unless a
// form overrides it; the program's form carries the crash guard, the
// sweep of update leftovers, the hot UI bundle's start-up and its prefetch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wevi_zivara_app_lib::startup {

class ProcessServices {
 public:
  virtual ~ProcessServices() = default;
  // Removes old and staging executables of earlier updates.
  virtual void cleanup_stale_old_executables() {}
  // Watches the parent process and reports its unclean end.
  virtual void run_crash_watchdog_blocking(std::uint32_t /*parent_pid*/, const std::string& /*path*/) {}
  // Activates the installed hot UI bundle.
  virtual void init_hot_ui_on_startup(const std::filesystem::path& /*data_dir*/) {}
  // The background prefetch of a newer hot UI bundle: a task of the calling
  // thread's runtime (the setup step calls it inside the shell's).
  virtual void spawn_background_ui_ota_prefetch(std::string_view /*base_url*/,
                                                const std::filesystem::path& /*data_dir*/,
                                                std::string_view /*platform*/) {}
  // Installs the crash hooks; the file the watchdog watches, if any.
  virtual std::optional<std::filesystem::path> init_in_process_crash_hooks(std::string_view /*product*/,
                                                                           std::string_view /*version*/,
                                                                           const std::filesystem::path& /*data_dir*/) {
    return std::nullopt;
  }
  virtual void spawn_detached_crash_watchdog(const std::filesystem::path& /*path*/) {}
  // Tells the crash guard the process ends in order.
  virtual void mark_clean_process_exit(const std::filesystem::path& /*data_dir*/) {}
  // The locale of the newest pending crash report, if one has one.
  virtual std::optional<std::string> pending_crash_report_locale(const std::optional<std::filesystem::path>& /*file*/,
                                                                 const std::filesystem::path& /*data_dir*/) {
    return std::nullopt;
  }
  // The descriptor SIGTERM, SIGINT and SIGHUP write one byte to, so that the
  // main loop ends the process in order (called with its write end).
  virtual void set_graceful_exit_wakeup(int /*fd*/) {}
  // After the orderly end: the signal that asked for it, if any, ends the process.
  virtual void finish_graceful_exit() {}
};

// The program's form: the crash guard of wevi_proto::crash.
ProcessServices& program_process_services();

}  // namespace wevi_zivara_app_lib::startup
