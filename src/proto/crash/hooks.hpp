// The crash guard inside the guarded (graphical application) process: the
// installation of its marker, panic hook and signal handlers, breadcrumbs,
// the clean-exit mark and component failures the process survives.
//
//   const auto folder = init_in_process_crash_hooks("wevi-remote", version, data_dir);
//   spawn_detached_crash_watchdog(folder);          (watchdog.hpp)
//   ... record_crash_breadcrumb("subscribe_stream(...)") ...
//   mark_clean_process_exit(data_dir);               on every orderly end
//
// No call reports a failure: folders, writes and removals that fail are
// ignored. Every call may be made from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "proto/crash/records.hpp"

namespace wevi_proto::crash {

// Creates "crash_guard" under `data_dir`, writes the marker, keeps the state
// (the first installation's stays), puts the panic hook in front of the
// terminate handler, stores the signal paths and, when the note's path fits,
// installs the signal handlers; hands WARN and ERROR lines of the diagnostic
// log to record_crash_breadcrumb. Returns the folder. Once per graphical
// process, on the main thread, before any window exists.
std::filesystem::path init_in_process_crash_hooks(std::string_view product, std::string_view app_version,
                                                  const std::filesystem::path& data_dir) noexcept;

// Removes this process's marker, panic record and signal note from the
// folder under `data_dir`: a panic the process survived is not reported.
void mark_clean_process_exit(const std::filesystem::path& data_dir) noexcept;

// One breadcrumb into the marker (see InProcessGuardState); nothing before installation.
void record_crash_breadcrumb(std::string_view text) noexcept;

// Writes a pending report at once for a failure the process survived
// (`crash_kind`, `signal_or_code` and the stack trace scrubbed, the summary
// scrubbed and cut to 1,024 characters, the trace to 8,000) with the queued
// breadcrumbs and uptime when the hooks are installed, and returns it; a
// failed write is ignored.
std::optional<LocalCrashPendingReport> record_component_crash(const std::filesystem::path& data_dir,
                                                              std::string_view product, std::string_view app_version,
                                                              std::string_view crash_kind,
                                                              std::optional<std::string_view> signal_or_code,
                                                              std::string_view error_summary,
                                                              std::optional<std::string_view> stack_trace);

}  // namespace wevi_proto::crash
