/*
 * Answers a log view from the in-memory queues, without reading the log files, and empties queues
 * and files on request. A snapshot ends the open run of repeated lines, picks lines, joins them
 * under a header, scrubs them when they are to be uploaded, and cuts the text to its limit. The
 * selection holds views into the state's deques, so picking and joining stay within one with_state
 * call, with no queue change between them.
 */
#include "proto/diag/snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "proto/diag/log_files.hpp"
#include "proto/diag/logger.hpp"
#include "proto/diag/scrub.hpp"
#include "proto/diag/state.hpp"
#include "proto/diag/text.hpp"

namespace wevi_proto::diag {

namespace {

// The lines shown: alert lines only, or the newest lines preceded by older
// alert lines that fell out of them (at most n / 2 of those).
std::vector<std::string_view> select_lines(const DiagInner& state, std::size_t n, bool warn_only) {
  std::vector<std::string_view> selection;
  if (warn_only) {
    const std::size_t skip = state.alerts.size() - std::min(n, state.alerts.size());
    for (auto it = state.alerts.begin() + static_cast<std::ptrdiff_t>(skip); it != state.alerts.end(); ++it) {
      selection.push_back(*it);
    }
    return selection;
  }
  const std::size_t tail_len = std::min(n, state.recent.size());
  const auto tail_begin = state.recent.end() - static_cast<std::ptrdiff_t>(tail_len);
  std::unordered_set<std::string_view> in_tail;
  for (auto it = tail_begin; it != state.recent.end(); ++it) in_tail.insert(it->second);
  std::vector<std::string_view> extras;
  for (const auto& line : state.alerts) {
    if (!in_tail.contains(line)) extras.push_back(line);
  }
  // With n = 100, a full recent queue and 60 alerts absent from its last 100 lines, 50 alerts come
  // first and the newest 50 lines follow, so the total stays within n.
  const std::size_t keep_extras = std::min(extras.size(), n / 2);
  selection.assign(extras.end() - static_cast<std::ptrdiff_t>(keep_extras), extras.end());
  const std::size_t recent_shown = std::min(n - keep_extras, state.recent.size());
  for (auto it = state.recent.end() - static_cast<std::ptrdiff_t>(recent_shown); it != state.recent.end(); ++it) {
    selection.push_back(it->second);
  }
  return selection;
}

}  // namespace

DiagnosticLogSnapshot DiagLogger::snapshot(std::uint32_t max_lines, bool warn_only, bool for_upload) noexcept {
  const std::size_t n = std::clamp(max_lines, kSnapshotMinLines, kSnapshotMaxLines);
  DiagnosticLogSnapshot result;
  const DiagClock& clock = *hooks_.clock;
  const bool ran = with_state([&](DiagInner& state) {
    // Flushing can push and pop queue entries, so it has to precede the views that select_lines
    // takes.
    flush_dedup_streak(state, clock);
    const auto selection = select_lines(state, n, warn_only);
    std::string text = fmt::format("# Wevi Diagnostics \u00b7 product={} version={} os={}/{} alerts={}\n",
                                   state.product, state.version, "linux", "x86_64", state.alerts.size());
    for (const auto line : selection) text.append(line).push_back('\n');
    // Scrubbing precedes the cut: cutting first could drop a marker such as "token=" and leave its
    // value unrecognised.
    if (for_upload) text = scrub_diagnostic_upload_text(text);
    if (count_scalars(text) > kSnapshotMaxChars) text = std::string(last_scalars(text, kSnapshotMaxChars));
    result.log_text = std::move(text);
    result.total_lines = selection.size();
    result.warn_error_count = state.alerts.size();
    result.log_file_path = sanitize_utf8((state.diag_dir / kCurrentLogName).native());
  });
  // A damaged logger (also one damaged just now) answers with the empty snapshot.
  if (!ran || damaged()) return {};
  return result;
}

void DiagLogger::clear() noexcept {
  const DiagClock& clock = *hooks_.clock;
  with_state([&](DiagInner& state) {
    state.recent.clear();
    state.alerts.clear();
    // Dropped rather than flushed, as a flush would write the old run's summary after the user
    // asked for an empty log.
    state.dedup.reset();
    remove_segments(state.diag_dir);
    emit_formatted_line(state, clock, DiagLevel::Info, "diag.gc", "diagnostic logs cleared by user");
  });
}

}  // namespace wevi_proto::diag
