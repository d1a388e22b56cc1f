/*
 * Runs both ends of the watchdog: the guarded process starts a copy of itself with its own id and
 * the folder, and that copy polls until its parent is gone. The files in the folder are what
 * passes between the two. What the ended process left is read, removed and merged into one pending
 * report, whose path goes to a dialog process. When there is no report, no dialog is started.
 */
#include "proto/crash/watchdog.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "proto/crash/clock.hpp"
#include "proto/crash/environment.hpp"
#include "proto/crash/report_id.hpp"
#include "proto/crash/spawn.hpp"
#include "proto/policy/runtime_version.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::crash {

namespace {

// A marker that exists but does not parse (killed while it was written)
// still tells of an unclean end.
struct MarkerRead {
  // True with an empty `marker` means that the file was read but not understood, which must stay
  // distinct from no file at all.
  bool present = false;
  std::optional<ActiveSessionMarker> marker;
};

MarkerRead read_marker_file(const std::filesystem::path& path) {
  const auto bytes = read_file_bytes(path);
  if (!bytes) return {};
  return {true, read_marker(*bytes)};
}

std::optional<std::string> read_signal_note(const std::filesystem::path& path) {
  const auto bytes = read_file_bytes(path);
  // A note that was created but never filled counts as no note. Trimming takes off the handler's
  // line feed, so "SIGSEGV (11)\n" gives "SIGSEGV (11)".
  if (!bytes || !unicode::is_valid_utf8(*bytes)) return std::nullopt;
  const std::string_view trimmed = unicode::trim_white_space(*bytes);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

void spawn_detached_crash_watchdog(const std::filesystem::path& folder) {
  try {
    const auto exe = current_executable();
    if (!exe) return;
    const auto pid = spawn_detached(*exe, {"--crash-watchdog", std::to_string(::getpid()), folder.string()});
    if (!pid) return;
    // Whenever the watchdog ends before this process, it leaves no zombie.
    std::thread([child = *pid] {
      // A signal can interrupt the wait before the child has ended, so EINTR starts it again; any
      // other failure ends the thread.
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread or no memory: the watchdog still runs, unreaped if it ends first.
  }
}

bool guarded_process_has_ended(std::uint32_t pid) {
  // An orphan gets a new parent, so this also holds when the guarded process ended before the
  // first probe. It comes before kill because that still succeeds for a zombie.
  if (static_cast<std::uint32_t>(::getppid()) != pid) return true;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return false;
  return errno == ESRCH || errno == EPERM;
}

void run_crash_watchdog_blocking(std::uint32_t pid, const std::filesystem::path& folder) {
  // For kill, id 0 means the caller's own process group, so the probe would not be about a guarded
  // process.
  if (pid == 0) return;
  while (!guarded_process_has_ended(pid)) std::this_thread::sleep_for(kWatchdogProbePeriod);
  std::this_thread::sleep_for(kWatchdogSettleTime);
  const auto report = convert_process_leftovers(folder, pid);
  if (!report) return;
  const auto exe = current_executable();
  if (!exe) return;
  (void)spawn_detached(*exe, {"--crash-dialog", report->string()});
}

std::optional<std::filesystem::path> convert_process_leftovers(const std::filesystem::path& folder, std::uint32_t pid) {
  const auto marker_file = marker_path(folder, pid);
  const auto record_file = panic_record_path(folder, pid);
  const auto note_file = signal_note_path(folder, pid);
  const MarkerRead marker = read_marker_file(marker_file);
  const auto record_bytes = read_file_bytes(record_file);
  const auto record = record_bytes ? read_panic_record(*record_bytes) : std::nullopt;
  const auto note = read_signal_note(note_file);
  // All three files go once they are read, even those that did not parse, so that a later process
  // with the same id is not taken for crashed because of them.
  remove_quietly(marker_file);
  remove_quietly(record_file);
  remove_quietly(note_file);
  // This tests `present`, not the parsed marker, so a half-written marker still leads to a report.
  // A panic record that does not parse is no evidence by itself.
  if (!marker.present && !record && !note) return std::nullopt;

  const std::uint64_t now = wall_clock_ms();
  LocalCrashPendingReport r;
  // Without a readable marker the start equals `now`, which makes the uptime 0.
  std::uint64_t started = now;
  if (marker.marker) {
    r.product = marker.marker->product;
    r.app_version = marker.marker->app_version;
    r.breadcrumbs_scrubbed = marker.marker->breadcrumbs;
    started = marker.marker->started_at_ms;
  } else {
    r.product = kDefaultProduct;
    r.app_version = policy::app_display_version();
  }
  // The values are unsigned, so a start later than `now`, as after the clock was set back, would
  // wrap to a huge number; it gives 0 instead. A start at 1000 and `now` at 8900 give 7 whole
  // seconds.
  r.uptime_secs = started > now ? 0 : (now - started) / 1000;
  r.occurred_at_ms = now;
  // A panic that ends in SIGABRT can leave a record and a note. The record wins because it also
  // has the location and the backtrace.
  if (record) {
    r.crash_kind = record->crash_kind;
    r.signal_or_code = record->signal_or_code;
    r.error_summary = record->error_summary;
    r.location = record->location;
    r.backtrace_scrubbed = record->backtrace_scrubbed;
  } else if (note) {
    r.crash_kind = kNativeSignalKind;
    r.signal_or_code = *note;
    r.error_summary = native_signal_summary(*note);
  } else {
    r.crash_kind = kAbnormalExitKind;
    r.signal_or_code = std::string(kAbnormalExitCode);
    r.error_summary = kAbnormalExitSummary;
  }
  // The id comes first because the file is named after it, and the path is set before the report
  // is serialized, so the written report contains its own location.
  r.report_id = random_report_id();
  const auto file = pending_path(folder, r.report_id);
  r.env_preview = collect_local_environment_preview();
  r.pending_file_path = path_text(file);
  if (!write_file_bytes(file, pending_report_bytes(r))) return std::nullopt;
  return file;
}

}  // namespace wevi_proto::crash
