/*
 * Fixes the on-disk form of the crash guard's records: which JSON keys each type has, what each
 * file is called, and how bytes reach and leave the disk. A caller builds a path, then either
 * serialises a record and writes the bytes, or reads the bytes and parses them. Each reading step
 * gives none on failure, so a missing file and a damaged one look the same to callers. The
 * functions share no mutable state; the folder is where processes meet.
 */
#include "proto/crash/records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::crash {

using namespace wevi_proto::json;

// These keys are a format shared between processes: a marker is read after its writer has died,
// possibly by another build. Renaming a required key makes existing files unreadable, and they
// then count as absent.
WEVI_JSON_RECORD_IMPL(ActiveSessionMarker, "ActiveSessionMarker", Positional::Yes,
                      required("pid", &ActiveSessionMarker::pid), required("product", &ActiveSessionMarker::product),
                      required("app_version", &ActiveSessionMarker::app_version),
                      required("started_at_ms", &ActiveSessionMarker::started_at_ms),
                      defaulted("breadcrumbs", &ActiveSessionMarker::breadcrumbs, std::vector<std::string>{}))

using Panic = CapturedPanicRecord;
// Without Emit::OmitIfAbsent an empty optional keeps its key with a null value, unlike in the two
// tables that follow.
WEVI_JSON_RECORD_IMPL(CapturedPanicRecord, "CapturedPanicRecord", Positional::Yes,
                      required("crash_kind", &Panic::crash_kind), optional("signal_or_code", &Panic::signal_or_code),
                      required("error_summary", &Panic::error_summary), optional("location", &Panic::location),
                      optional("backtrace_scrubbed", &Panic::backtrace_scrubbed),
                      required("uptime_secs", &Panic::uptime_secs), required("occurred_at_ms", &Panic::occurred_at_ms))

using Env = CrashEnvironmentMetadata;
WEVI_JSON_RECORD_IMPL(CrashEnvironmentMetadata, "CrashEnvironmentMetadata", Positional::Yes,
                      required("os_platform", &Env::os_platform), required("os_version", &Env::os_version),
                      required("cpu_arch", &Env::cpu_arch), optional("cpu_brand", &Env::cpu_brand, Emit::OmitIfAbsent),
                      optional("memory_gb", &Env::memory_gb, Emit::OmitIfAbsent),
                      optional("gpu_or_renderer", &Env::gpu_or_renderer, Emit::OmitIfAbsent),
                      optional("locale", &Env::locale, Emit::OmitIfAbsent))

using Pending = LocalCrashPendingReport;
// The environment record nests under env_preview through its own table above. As that key is
// required, a report lacking it is rejected as a whole.
WEVI_JSON_RECORD_IMPL(LocalCrashPendingReport, "LocalCrashPendingReport", Positional::Yes,
                      required("report_id", &Pending::report_id), required("product", &Pending::product),
                      required("app_version", &Pending::app_version), required("crash_kind", &Pending::crash_kind),
                      optional("signal_or_code", &Pending::signal_or_code, Emit::OmitIfAbsent),
                      required("error_summary", &Pending::error_summary),
                      optional("location", &Pending::location, Emit::OmitIfAbsent),
                      optional("backtrace_scrubbed", &Pending::backtrace_scrubbed, Emit::OmitIfAbsent),
                      required("uptime_secs", &Pending::uptime_secs),
                      required("occurred_at_ms", &Pending::occurred_at_ms),
                      defaulted("breadcrumbs_scrubbed", &Pending::breadcrumbs_scrubbed, std::vector<std::string>{}),
                      required("env_preview", &Pending::env_preview),
                      optional("pending_file_path", &Pending::pending_file_path, Emit::OmitIfAbsent))

namespace {

// Reduces any parse failure to none and drops its cause; callers only decide whether a record is
// there.
template <class T>
std::optional<T> read_record(std::string_view bytes) {
  auto v = read_text<T>(bytes);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// No file of ours comes near this; a larger one is not ours and counts as absent.
constexpr std::size_t kMaxFileBytes = std::size_t{16} << 20;

// The id is written in plain decimal, as parse_pid reads it back: stem "crash_", id 4711 and
// ".json" give "crash_4711.json".
std::filesystem::path pid_file(const std::filesystem::path& folder, std::string_view stem, std::uint32_t pid,
                               std::string_view extension) {
  std::string name(stem);
  name += std::to_string(pid);
  name += extension;
  return folder / name;
}

}  // namespace

// The note goes in unchanged, so trimming is the caller's task.
std::string native_signal_summary(std::string_view trimmed_note) {
  std::string out = "Native fatal exception/signal caught by Veziz Idededed (";
  out += trimmed_note;
  out += ')';
  return out;
}

std::filesystem::path crash_guard_folder(const std::filesystem::path& data_dir) { return data_dir / "crash_guard"; }

std::filesystem::path marker_path(const std::filesystem::path& folder, std::uint32_t pid) {
  return pid_file(folder, "active_", pid, ".json");
}
// load_pending_crash_report finds these files by the same prefix and extension, so both places
// must change together.
std::filesystem::path panic_record_path(const std::filesystem::path& folder, std::uint32_t pid) {
  return pid_file(folder, "crash_", pid, ".json");
}
std::filesystem::path signal_note_path(const std::filesystem::path& folder, std::uint32_t pid) {
  return pid_file(folder, "signal_", pid, ".txt");
}
// The id enters the name as it is, and a slash in it would lead to another folder. Generated ids
// hold none, and remove_pending_crash_report filters its id before calling.
std::filesystem::path pending_path(const std::filesystem::path& folder, std::string_view report_id) {
  return folder / ("pending_" + std::string(report_id) + ".json");
}

// For a path with invalid UTF-8 the text is for display and JSON only: once bytes are replaced, it
// no longer opens the same file.
std::string path_text(const std::filesystem::path& path) { return unicode::from_utf8_lossy(path.native()); }

std::string marker_bytes(const ActiveSessionMarker& marker) { return write_text(marker); }
std::string panic_record_bytes(const CapturedPanicRecord& record) { return write_text(record); }
std::string pending_report_bytes(const LocalCrashPendingReport& report) { return write_pretty_text(report); }

std::optional<ActiveSessionMarker> read_marker(std::string_view bytes) {
  return read_record<ActiveSessionMarker>(bytes);
}
std::optional<CapturedPanicRecord> read_panic_record(std::string_view bytes) {
  return read_record<CapturedPanicRecord>(bytes);
}
std::optional<LocalCrashPendingReport> read_pending_report(std::string_view bytes) {
  return read_record<LocalCrashPendingReport>(bytes);
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of file. An empty file thus yields an empty string, not none.
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the call before any byte was read, so it is simply repeated.
      if (errno == EINTR) continue;
      ok = false;  // a folder, or an I/O error
      break;
    }
    bytes.append(chunk, static_cast<std::size_t>(n));
    // Checked per chunk, so memory stays bounded even for a source that never ends: at most the 16
    // MiB limit plus one chunk of 8,192 bytes is held. A file of exactly 16,777,216 bytes is still
    // accepted.
    if (bytes.size() > kMaxFileBytes) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  // Bytes gathered before a failure are discarded, so a caller never parses a truncated file.
  if (!ok) return std::nullopt;
  return bytes;
}

bool write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // Written beside the file and renamed over it, so that a reader watching for
  // the file never sees it half written. The hidden temporary name matches no
  // record's pattern, so a sweep never takes it for one.
  const std::filesystem::path temp =
      path.parent_path() / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()));
  // O_TRUNC lets a leftover temporary of the same name be reused, and O_NOFOLLOW makes the open
  // fail if a symbolic link sits there. For "crash_12.json" written by process 12 the name is
  // ".crash_12.json.tmp-12".
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short count, as on a full disk, is treated as failure and not continued.
  const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // The close stands first so that it runs in every case, and because some file systems report a
  // write error only then. The rename happens only after both succeeded, so an earlier file under
  // the final name survives a failed write.
  if (::close(fd) == 0 && whole && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  ::unlink(temp.c_str());
  return false;
}

// The error_code overload does not throw on file system errors, and a missing file is not an error
// at all, so removing twice is harmless.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

}  // namespace wevi_proto::crash
