// The crash guard's files and the records they hold.
//
// Everything lives in one folder, "crash_guard" directly under the data
// directory:
//
//   active_<pid>.json          ActiveSessionMarker, compact: the process runs
//   crash_<pid>.json           CapturedPanicRecord, compact: it panicked
//   signal_<pid>.txt           one signal label: it died by a fatal signal
//   pending_<report_id>.json   LocalCrashPendingReport, indented: waits for the user
//
// A "panic" is an exception (or any other cause) that reaches std::terminate
// on any thread. Readers treat a file they cannot read or parse as absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json/decl.hpp"

namespace wevi_proto::crash {

// The marker of a running guarded process. `breadcrumbs`: oldest first, at
// most 20 lines of the form "[+<seconds since installation>s] <text>".
// Reading: the first four are required, a missing `breadcrumbs` is empty.
struct ActiveSessionMarker {
  std::uint32_t pid = 0;
  std::string product;
  std::string app_version;
  std::uint64_t started_at_ms = 0;
  std::vector<std::string> breadcrumbs;
  friend bool operator==(const ActiveSessionMarker&, const ActiveSessionMarker&) = default;
};
WEVI_JSON_RECORD(ActiveSessionMarker);

// What the panic hook captured. All seven keys are written (an absent optional
// value as null); a missing or null optional value reads as absent.
struct CapturedPanicRecord {
  std::string crash_kind;
  std::optional<std::string> signal_or_code;
  std::string error_summary;
  std::optional<std::string> location;
  std::optional<std::string> backtrace_scrubbed;
  std::uint64_t uptime_secs = 0;
  std::uint64_t occurred_at_ms = 0;
  friend bool operator==(const CapturedPanicRecord&, const CapturedPanicRecord&) = default;
};
WEVI_JSON_RECORD(CapturedPanicRecord);

// A short summary of the machine; absent optional members are left out.
struct CrashEnvironmentMetadata {
  std::string os_platform;
  std::string os_version;
  std::string cpu_arch;
  std::optional<std::string> cpu_brand;
  std::optional<std::uint32_t> memory_gb;
  std::optional<std::string> gpu_or_renderer;
  std::optional<std::string> locale;
  friend bool operator==(const CrashEnvironmentMetadata&, const CrashEnvironmentMetadata&) = default;
};
WEVI_JSON_RECORD(CrashEnvironmentMetadata);

// A crash report waiting for the user's decision: 13 keys in this order,
// absent optional members left out, `breadcrumbs_scrubbed` always written
// (missing reads as empty). The UI gets the same record in compact form.
struct LocalCrashPendingReport {
  std::string report_id;
  std::string product;
  std::string app_version;
  std::string crash_kind;
  std::optional<std::string> signal_or_code;
  std::string error_summary;
  std::optional<std::string> location;
  std::optional<std::string> backtrace_scrubbed;
  std::uint64_t uptime_secs = 0;
  std::uint64_t occurred_at_ms = 0;
  std::vector<std::string> breadcrumbs_scrubbed;
  CrashEnvironmentMetadata env_preview;
  std::optional<std::string> pending_file_path;
  friend bool operator==(const LocalCrashPendingReport&, const LocalCrashPendingReport&) = default;
};
WEVI_JSON_RECORD(LocalCrashPendingReport);

// The fixed texts of the crash kinds.
inline constexpr std::string_view kPanicKind = "panic";
inline constexpr std::string_view kPanicCode = "panic!";
inline constexpr std::string_view kPanicFallbackSummary = "A thread panicked without an error message";
inline constexpr std::string_view kNativeSignalKind = "native_signal";
inline constexpr std::string_view kAbnormalExitKind = "abnormal_exit";
inline constexpr std::string_view kAbnormalExitCode = "unexpected_termination";
inline constexpr std::string_view kAbnormalExitSummary = "Application exited abnormally without clean shutdown";
// The product of a report whose process left no marker.
inline constexpr std::string_view kDefaultProduct = "wevi-remote";

// "Native fatal exception/signal caught by Veziz Idededed (<note>)".
std::string native_signal_summary(std::string_view trimmed_note);

// Cuts after scrubbing, in characters (Unicode scalar values).
inline constexpr std::size_t kSummaryChars = 1024;
inline constexpr std::size_t kBacktraceChars = 8000;

// The folder and its files.
std::filesystem::path crash_guard_folder(const std::filesystem::path& data_dir);
std::filesystem::path marker_path(const std::filesystem::path& folder, std::uint32_t pid);
std::filesystem::path panic_record_path(const std::filesystem::path& folder, std::uint32_t pid);
std::filesystem::path signal_note_path(const std::filesystem::path& folder, std::uint32_t pid);
std::filesystem::path pending_path(const std::filesystem::path& folder, std::string_view report_id);
// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The bytes of each file: the marker and panic record compact, the pending
// report indented (two blanks per level, no trailing line feed).
std::string marker_bytes(const ActiveSessionMarker& marker);
std::string panic_record_bytes(const CapturedPanicRecord& record);
std::string pending_report_bytes(const LocalCrashPendingReport& report);

// Readers of file bytes (blanks around the value allowed); none on any fault.
std::optional<ActiveSessionMarker> read_marker(std::string_view bytes);
std::optional<CapturedPanicRecord> read_panic_record(std::string_view bytes);
std::optional<LocalCrashPendingReport> read_pending_report(std::string_view bytes);

// Whole-file reads and writes (written in one call to a temporary beside the
// file and renamed over it, owner-only, never through a link); failures give none / false and are
// otherwise ignored.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);
bool write_file_bytes(const std::filesystem::path& path, std::string_view bytes);
// Removes a file, ignoring every error.
void remove_quietly(const std::filesystem::path& path);

}  // namespace wevi_proto::crash
