// The crash watchdog: a second process of the same executable beside every
// guarded process, started as its child. It waits for the guarded process
// to end, turns what that process left in the crash guard folder into a
// pending report and starts the crash dialog on it, then exits.
//
// The watchdog and the dialog never install hooks or start a watchdog of
// their own; one end of a guarded process gives at most one dialog.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "proto/crash/records.hpp"

namespace wevi_proto::crash {

// Starts "<this executable> --crash-watchdog <this pid> <folder>" (standard
// streams on the null device) and reaps it, on a thread of its own, whenever
// it ends. Nothing happens when the executable cannot be told or started.
void spawn_detached_crash_watchdog(const std::filesystem::path& folder);

// Returns at once for pid 0. Otherwise waits until `pid` has ended, 60 ms
// more, converts the files it left (convert_process_leftovers) and, when a
// report was written, starts "<this executable> --crash-dialog <report>"
// without waiting for it.
void run_crash_watchdog_blocking(std::uint32_t pid, const std::filesystem::path& folder);

// Whether the guarded process `pid` has ended, for a watchdog that is its
// child: the null-signal probe fails with ESRCH or EPERM, or this process's
// parent is no longer `pid` (so an unreaped or a reused id never holds it).
bool guarded_process_has_ended(std::uint32_t pid);

// Reads and removes "active_", "crash_" and "signal_" of `pid`. A marker
// that is there but does not parse counts as an unclean end with the
// defaults of a missing one. Nothing left: an orderly end, none. Otherwise
// writes the pending report (panic record first, then the signal note, else
// "abnormal_exit") and returns its path; none when the write failed.
std::optional<std::filesystem::path> convert_process_leftovers(const std::filesystem::path& folder, std::uint32_t pid);

inline constexpr std::chrono::milliseconds kWatchdogProbePeriod{250};
inline constexpr std::chrono::milliseconds kWatchdogSettleTime{60};

}  // namespace wevi_proto::crash
