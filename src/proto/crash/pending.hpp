// The pending reports the crash dialog and the crash-report commands read
// and remove.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "proto/crash/records.hpp"

namespace wevi_proto::crash {

// The report in `explicit_file` when it reads; otherwise the newest
// "pending_*.json" of the data directory's crash guard folder (by
// occurred_at_ms, a later listed one winning a tie). A panic record
// "crash_<pid>.json" of another process met on the way is converted at once
// (its marker read and both removed, a new pending report written) and
// returned instead. `pending_file_path` is set to the file read.
std::optional<LocalCrashPendingReport> load_pending_crash_report(
    const std::optional<std::filesystem::path>& explicit_file, const std::filesystem::path& data_dir);

// Removes `pending_file_path` when it names a "pending_*.json" in the crash
// guard folder, then "pending_<id>.json" there, the id kept to its ASCII
// letters, digits, '-' and '_' (nothing when none is left). Errors ignored.
void remove_pending_crash_report(std::string_view report_id, const std::filesystem::path& data_dir,
                                 std::optional<std::string_view> pending_file_path);

}  // namespace wevi_proto::crash
