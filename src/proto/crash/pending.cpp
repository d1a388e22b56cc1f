/*
 * Finds the crash report to present and clears it away later, with the files in the guard folder
 * as the only state between the two calls. Loading tries the explicit file first, then scans the
 * folder, holding the newest readable pending report as a candidate. A panic record left by
 * another process ends the scan as soon as it converts, even if a candidate is already held.
 * Exceptions stop at both entry points: loading then gives no report, and removal simply ends.
 */
#include "proto/crash/pending.hpp"

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "proto/crash/environment.hpp"
#include "proto/crash/report_id.hpp"
#include "proto/policy/runtime_version.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::crash {

namespace {

std::optional<LocalCrashPendingReport> read_report_file(const std::filesystem::path& path) {
  const auto bytes = read_file_bytes(path);
  if (!bytes) return std::nullopt;
  auto report = read_pending_report(*bytes);
  // Overwrites whatever path the file itself stores, so a report that was moved or copied still
  // points to where it was read.
  if (report) report->pending_file_path = path_text(path);
  return report;
}

// Decimal digits with one optional leading '+', within 32 bits.
std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so v never exceeds 32 bits before the next multiplication and
    // cannot overflow 64. "4294967295" passes, "4294967296" fails at its last digit, and leading
    // zeros are accepted.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// Strips repeats as well: "crash_crash_12.json.json" gives "12". Neither affix may be empty, since
// an empty one matches forever and its loop would not end.
std::string_view strip_all(std::string_view name, std::string_view prefix, std::string_view suffix) {
  while (name.starts_with(prefix)) name.remove_prefix(prefix.size());
  while (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return name;
}

// A panic record no watchdog turned into a report ("crash_<pid>.json" of
// another process): its files go, a new pending report takes their place.
std::optional<LocalCrashPendingReport> convert_orphan(const std::filesystem::path& folder,
                                                      const std::filesystem::path& record_file, std::uint32_t pid) {
  const auto bytes = read_file_bytes(record_file);
  const auto record = bytes ? read_panic_record(*bytes) : std::nullopt;
  // Nothing has been removed yet at this point, so an unreadable record stays on disk and the
  // caller's scan moves on.
  if (!record) return std::nullopt;
  const auto marker_file = marker_path(folder, pid);
  const auto marker_bytes_read = read_file_bytes(marker_file);
  const auto marker = marker_bytes_read ? read_marker(*marker_bytes_read) : std::nullopt;
  LocalCrashPendingReport r;
  // The marker describes the process that crashed. Without one, the version of the program running
  // now stands in and the breadcrumbs stay empty.
  if (marker) {
    r.product = marker->product;
    r.app_version = marker->app_version;
    r.breadcrumbs_scrubbed = marker->breadcrumbs;
  } else {
    r.product = kDefaultProduct;
    r.app_version = policy::app_display_version();
  }
  // Once the record is gone, a later scan cannot convert the same crash again under a fresh id.
  remove_quietly(record_file);
  remove_quietly(marker_file);
  r.report_id = random_report_id();
  const auto file = pending_path(folder, r.report_id);
  r.crash_kind = record->crash_kind;
  r.signal_or_code = record->signal_or_code;
  r.error_summary = record->error_summary;
  r.location = record->location;
  r.backtrace_scrubbed = record->backtrace_scrubbed;
  r.uptime_secs = record->uptime_secs;
  r.occurred_at_ms = record->occurred_at_ms;
  r.env_preview = collect_local_environment_preview();
  // Set before the report is serialised, so the written file and the returned value carry the same
  // path.
  r.pending_file_path = path_text(file);
  (void)write_file_bytes(file, pending_report_bytes(r));
  return r;
}

bool is_report_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The path names a "pending_*.json" directly in `folder` (links resolved).
bool is_pending_file_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::string name = path.filename().string();
  if (!name.starts_with("pending_") || !name.ends_with(".json")) return false;
  std::error_code ec;
  // Made absolute first because a bare file name has an empty parent. Only the parent is resolved,
  // not the last component: removal then acts on a link itself and not on its target.
  const auto parent = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec).parent_path(), ec);
  if (ec) return false;
  const auto guard = std::filesystem::weakly_canonical(folder, ec);
  return !ec && parent == guard;
}

}  // namespace

std::optional<LocalCrashPendingReport> load_pending_crash_report(
    const std::optional<std::filesystem::path>& explicit_file, const std::filesystem::path& data_dir) {
  try {
    if (explicit_file)
      if (auto report = read_report_file(*explicit_file)) return report;
    const std::filesystem::path folder = crash_guard_folder(data_dir);
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::optional<LocalCrashPendingReport> candidate;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!unicode::is_valid_utf8(name)) continue;
      if (name.size() >= 8 && name.starts_with("pending_") && name.ends_with(".json")) {
        auto report = read_report_file(it->path());
        if (report && (!candidate || report->occurred_at_ms >= candidate->occurred_at_ms))
          candidate = std::move(report);
      } else if (name.size() >= 6 && name.starts_with("crash_") && name.ends_with(".json")) {
        const auto pid = parse_pid(strip_all(name, "crash_", ".json"));
        // The record of this very process is left alone, and 0 is not accepted as the id of a
        // crashed one.
        if (!pid || *pid == 0 || *pid == self) continue;
        // A successful conversion changes the folder and returns at once; a failed one has changed
        // nothing. The iterator therefore never goes on over entries altered here.
        if (auto report = convert_orphan(folder, it->path(), *pid)) return report;
      }
    }
    return candidate;
  } catch (...) {
    return std::nullopt;
  }
}

void remove_pending_crash_report(std::string_view report_id, const std::filesystem::path& data_dir,
                                 std::optional<std::string_view> pending_file_path) {
  try {
    const std::filesystem::path folder = crash_guard_folder(data_dir);
    if (pending_file_path) {
      const std::filesystem::path given(*pending_file_path);
      if (is_pending_file_in(given, folder)) remove_quietly(given);
    }
    std::string kept;
    // Dropping dots and slashes keeps the built name inside the folder: "../a b" becomes "ab". If
    // the path above already named this file, the second removal finds nothing and does no harm.
    for (const char c : report_id)
      if (is_report_id_char(c)) kept.push_back(c);
    if (!kept.empty()) remove_quietly(pending_path(folder, kept));
  } catch (...) {
  }
}

}  // namespace wevi_proto::crash
