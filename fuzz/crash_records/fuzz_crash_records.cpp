// The crash guard's readers on arbitrary bytes: a marker, a panic record, a
// pending report, the intake's answer and an upload body are read or
// refused, never crash, and whatever reads writes back (the pending report
// also in its indented file form, the marker also padded with blanks). The
// same bytes as the files a process left and as a pending report are
// converted and loaded without a crash, and every report written reads back.
// The first byte picks the reader, the rest is the bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "proto/crash/pending.hpp"
#include "proto/crash/records.hpp"
#include "proto/crash/upload.hpp"
#include "proto/crash/watchdog.hpp"
#include "support/fuzz_target.hpp"
#include "support/record_forms.hpp"

namespace fuzz_crash_records {

namespace {

using namespace wevi_proto::crash;
using wevi_fuzz::check;

constexpr std::uint32_t kPid = 4242;

std::filesystem::path& data_dir() {
  static std::filesystem::path dir;
  return dir;
}

void write(const std::filesystem::path& path, std::string_view bytes) { check(write_file_bytes(path, bytes)); }

void empty_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove(e.path(), ec);
}

// The bytes as everything a process left; whatever report comes out reads back.
void files(std::string_view bytes) {
  const auto folder = crash_guard_folder(data_dir());
  empty_folder(folder);
  write(marker_path(folder, kPid), bytes);
  write(panic_record_path(folder, kPid), bytes);
  write(signal_note_path(folder, kPid), bytes);
  if (const auto pending = convert_process_leftovers(folder, kPid)) {
    const auto read = read_file_bytes(*pending);
    check(read && read_pending_report(*read));
  }
  // And as a pending report and an orphan's panic record beside it.
  write(folder / "pending_fuzz.json", bytes);
  write(panic_record_path(folder, kPid + 1), bytes);
  if (const auto loaded = load_pending_crash_report(std::nullopt, data_dir())) {
    check(loaded->pending_file_path.has_value());
    const auto read = read_file_bytes(*loaded->pending_file_path);
    check(read && read_pending_report(*read));
  }
}

// What leaves the machine: no empty optional text, no optional part without its
// consent, and the consent list names exactly the parts that are there.
void sanitized_as_promised(AnonymousCrashReportRequest r) {
  const auto s = std::move(r).into_sanitized();
  check(s.product == "wevi-remote" || s.product == "wevivm");
  check(!s.app_version.empty() && !s.crash_kind.empty() && !s.error_summary.empty());
  for (const auto* text : {&s.signal_or_code, &s.location, &s.backtrace, &s.user_note})
    check(!*text || !(*text)->empty());
  check(s.breadcrumbs.size() <= 20);
  for (const auto& b : s.breadcrumbs) check(!b.empty());
  std::vector<std::string> parts;
  if (s.environment) parts.emplace_back("environment");
  if (!s.breadcrumbs.empty()) parts.emplace_back("breadcrumbs");
  if (s.user_note) parts.emplace_back("user_note");
  check(s.consented_fields == parts);
  wevi_fuzz::writes_back(s);
}

}  // namespace

WEVI_FUZZ_INITIALIZE(fuzz_crash_records)(int*, char***) {
  std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-crash-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  data_dir() = pattern;
  std::filesystem::create_directories(crash_guard_folder(data_dir()));
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(data_dir(), ec);
  });
  return 0;
}

WEVI_FUZZ_TARGET(fuzz_crash_records)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      if (auto m = wevi_fuzz::reads_alike<ActiveSessionMarker>(bytes)) {
        check(read_marker(marker_bytes(*m) + "    ") == m);
      }
      break;
    case 1:
      (void)wevi_fuzz::reads_alike<CapturedPanicRecord>(bytes);
      break;
    case 2:
      if (auto r = wevi_fuzz::reads_alike<LocalCrashPendingReport>(bytes)) {
        check(read_pending_report(pending_report_bytes(*r)) == r);
      }
      break;
    case 3:
      (void)wevi_fuzz::reads_alike<AnonymousCrashReportResponse>(bytes);
      break;
    case 4:
      if (auto r = wevi_fuzz::reads_alike<AnonymousCrashReportRequest>(bytes)) sanitized_as_promised(std::move(*r));
      break;
    case 5:
      files(bytes);
      break;
  }
  return 0;
}

}  // namespace fuzz_crash_records
