/*
 * Turns a message into a timestamped line, appends it to the log file and keeps it in the bounded
 * queues that snapshots read. The summary of a folded run takes the same path through
 * emit_formatted_line. Nothing here locks, so the caller must already hold the logger's lock.
 */
#include "proto/diag/state.hpp"

#include <fmt/format.h>

#include <limits>

#include "proto/diag/gc.hpp"
#include "proto/diag/log_files.hpp"

namespace wevi_proto::diag {

void remember_line(DiagInner& state, DiagLevel level, std::string line) {
  // An alert is stored in both queues, so it can outlive its copy in the busier recent queue.
  if (is_alert(level)) {
    if (state.alerts.size() >= kAlertCapacity) state.alerts.pop_front();
    state.alerts.push_back(line);
  }
  if (state.recent.size() >= kRecentCapacity) state.recent.pop_front();
  state.recent.emplace_back(level, std::move(line));
}

void flush_dedup_streak(DiagInner& state, const DiagClock& clock) {
  // Taking the run out of the state first means a second flush finds nothing to repeat.
  std::optional<DedupStreak> streak = std::exchange(state.dedup, std::nullopt);
  if (!streak || streak->repeats == 0) return;
  emit_formatted_line(state, clock, streak->level, streak->category,
                      fmt::format("{} (repeated {} more times)", streak->message, streak->repeats));
}

void emit_formatted_line(DiagInner& state, const DiagClock& clock, DiagLevel level, std::string_view category,
                         std::string_view message) {
  std::string line =
      fmt::format("{} [{}] [{}] {}", format_local_timestamp(clock.wall()), diag_level_name(level), category, message);
  append_line_with_rotation(state.diag_dir, line, clock);
  remember_line(state, level, std::move(line));
  if (state.emitted_lines < std::numeric_limits<std::uint64_t>::max()) ++state.emitted_lines;
  if (state.emitted_lines % kGcEveryLines == 0) run_gc(state.diag_dir, state.data_dir, clock.wall());
}

}  // namespace wevi_proto::diag
