// The diagnostic logger's state and the operations that run on it while its
// owner (DiagLogger) holds the lock. Not for use outside this module.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proto/diag/clock.hpp"
#include "proto/diag/level.hpp"

namespace wevi_proto::diag {

inline constexpr std::size_t kRecentCapacity = 320;
inline constexpr std::size_t kAlertCapacity = 80;
// Identical lines within this time of the first line of their run are folded.
inline constexpr std::chrono::seconds kFoldWindow{3};
// The file clean-up runs whenever the count of emitted lines reaches a
// multiple of this.
inline constexpr std::uint64_t kGcEveryLines = 200;

// A run of identical lines being folded.
struct DedupStreak {
  std::string category;
  std::string message;  // already trimmed, scrubbed and cut
  std::chrono::steady_clock::time_point started;
  std::uint32_t repeats = 0;  // suppressed repetitions, saturating
  DiagLevel level = DiagLevel::Info;
};

struct DiagInner {
  std::string product;
  std::string version;
  std::filesystem::path data_dir;
  std::filesystem::path diag_dir;
  std::deque<std::pair<DiagLevel, std::string>> recent;  // at most kRecentCapacity
  std::deque<std::string> alerts;                        // WARN and ERROR, at most kAlertCapacity
  std::optional<DedupStreak> dedup;
  std::uint64_t emitted_lines = 0;  // saturating
};

// Adds a line to the queues, dropping the oldest entries beyond their bounds.
void remember_line(DiagInner& state, DiagLevel level, std::string line);

// Ends the current run: when it swallowed repetitions, writes the summary
// "<message> (repeated <n> more times)" with the run's level and category.
void flush_dedup_streak(DiagInner& state, const DiagClock& clock);

// Formats, stores and writes one line; no scrubbing, no folding, no
// breadcrumb. Every 200th line also runs the file clean-up.
void emit_formatted_line(DiagInner& state, const DiagClock& clock, DiagLevel level, std::string_view category,
                         std::string_view message);

}  // namespace wevi_proto::diag
