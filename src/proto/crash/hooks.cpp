#include "proto/crash/hooks.hpp"

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "proto/crash/clock.hpp"
#include "proto/crash/environment.hpp"
#include "proto/crash/guard_state.hpp"
#include "proto/crash/panic.hpp"
#include "proto/crash/report_id.hpp"
#include "proto/crash/scrub.hpp"
#include "proto/crash/signals.hpp"
#include "proto/crash/stack_trace.hpp"
#include "proto/diag/diag.hpp"
#include "proto/diag/log_files.hpp"
#include "proto/diag/text.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::crash {

namespace {

// Owner-only, like the data directory around it: its records hold breadcrumbs and the home path.
void create_folder(const std::filesystem::path& folder) { diag::create_private_dirs(folder); }

std::uint32_t this_pid() { return static_cast<std::uint32_t>(::getpid()); }

LocalCrashPendingReport write_component_crash(const std::filesystem::path& data_dir, std::string_view product,
                                              std::string_view app_version, std::string_view crash_kind,
                                              std::optional<std::string_view> signal_or_code,
                                              std::string_view error_summary,
                                              std::optional<std::string_view> stack_trace) {
  const std::filesystem::path folder = crash_guard_folder(data_dir);
  create_folder(folder);
  LocalCrashPendingReport r;
  r.report_id = random_report_id();
  const std::filesystem::path file = pending_path(folder, r.report_id);
  r.product = unicode::from_utf8_lossy(product);
  r.app_version = unicode::from_utf8_lossy(app_version);
  r.crash_kind = scrub_crash_text(crash_kind);
  if (signal_or_code) r.signal_or_code = scrub_crash_text(*signal_or_code);
  r.error_summary = scrub_and_cut(error_summary, kSummaryChars);
  if (stack_trace) r.backtrace_scrubbed = scrub_and_cut(*stack_trace, kBacktraceChars);
  if (const InProcessGuardState* state = installed_guard_state()) {
    r.breadcrumbs_scrubbed = state->breadcrumbs();
    r.uptime_secs = state->uptime_secs();
  }
  r.occurred_at_ms = wall_clock_ms();
  r.env_preview = collect_local_environment_preview();
  r.pending_file_path = path_text(file);
  (void)write_file_bytes(file, pending_report_bytes(r));
  return r;
}

}  // namespace

std::filesystem::path init_in_process_crash_hooks(std::string_view product, std::string_view app_version,
                                                  const std::filesystem::path& data_dir) noexcept {
  const std::filesystem::path folder = crash_guard_folder(data_dir);
  try {
    create_folder(folder);
    const std::uint32_t pid = this_pid();
    const std::uint64_t started_at_ms = wall_clock_ms();
    // The marker is written as the state opens it; a second installation
    // writes it again and its state is then dropped.
    (void)install_guard_state(std::make_unique<InProcessGuardState>(unicode::from_utf8_lossy(product),
                                                                    unicode::from_utf8_lossy(app_version), folder, pid,
                                                                    std::chrono::steady_clock::now(), started_at_ms));
    prepare_stack_traces();
    install_panic_hook();
    if (store_signal_paths(marker_path(folder, pid), signal_note_path(folder, pid))) install_posix_crash_handlers();
    diag::set_crash_breadcrumb_hook(record_crash_breadcrumb);
  } catch (...) {
    // Without memory the process simply runs unguarded.
  }
  return folder;
}

void mark_clean_process_exit(const std::filesystem::path& data_dir) noexcept {
  try {
    const std::filesystem::path folder = crash_guard_folder(data_dir);
    const std::uint32_t pid = this_pid();
    remove_quietly(marker_path(folder, pid));
    remove_quietly(panic_record_path(folder, pid));
    remove_quietly(signal_note_path(folder, pid));
  } catch (...) {
  }
}

void record_crash_breadcrumb(std::string_view text) noexcept {
  if (InProcessGuardState* state = installed_guard_state()) state->record_breadcrumb(text);
}

std::optional<LocalCrashPendingReport> record_component_crash(const std::filesystem::path& data_dir,
                                                              std::string_view product, std::string_view app_version,
                                                              std::string_view crash_kind,
                                                              std::optional<std::string_view> signal_or_code,
                                                              std::string_view error_summary,
                                                              std::optional<std::string_view> stack_trace) {
  try {
    return write_component_crash(data_dir, product, app_version, crash_kind, signal_or_code, error_summary,
                                 stack_trace);
  } catch (...) {
    return std::nullopt;  // out of memory: no report
  }
}

}  // namespace wevi_proto::crash
