// Age-based clean-up of the diagnostics folder and the crash guard folder.
#pragma once

#include <chrono>
#include <filesystem>

namespace wevi_proto::diag {

// Files untouched for this long are removed.
inline constexpr std::chrono::seconds kStaleFileAge{604'800};

// Removes, from `folder`, every file whose name ends ".tmp" and every file
// whose modification time lies at least seven whole days before `now`.
// With `spare_current`, "wevi-diag.log" is always kept. A file whose
// modification time is unreadable or after `now` goes only when it is
// temporary. Entries that are not regular removable files (folders), names
// that are not UTF-8 and every failure are skipped silently.
void gc_stale_files_in_dir(const std::filesystem::path& folder, bool spare_current,
                           std::chrono::system_clock::time_point now);

// The clean-up the logger runs: the diagnostics folder, sparing the current
// log, then "crash_guard" in the data directory when it is a folder.
void run_gc(const std::filesystem::path& diag_dir, const std::filesystem::path& data_dir,
            std::chrono::system_clock::time_point now);

}  // namespace wevi_proto::diag
