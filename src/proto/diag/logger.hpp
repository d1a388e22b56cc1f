// The diagnostic logger: a small rotating plain-text log in the data
// directory's "diagnostics" folder plus in-memory queues of the latest lines
// (320 lines, of which the WARN and ERROR ones also go to an 80-line alert
// queue) that the settings UI reads back.
//
// Line format: "<local timestamp> [LEVEL] [category] message", the timestamp
// as "2024-05-01T09:30:05.042+02:00". Categories are trimmed, cut to 48
// characters and "app" when empty; messages are trimmed, scrubbed (no line
// breaks, no home-directory user names, secrets or e-mail addresses) and cut
// to 512 characters ("…" as the 512th when cut).
//
// The process normally has one logger, reached through the calls in
// "proto/diag/diag.hpp"; tests build their own with an injected clock.
//
// Thread safety: every member may be called from any thread. One mutex guards
// the state for folding, emission, file writes and the periodic clean-up. The
// breadcrumb hook is called before that mutex is taken, so a lock inside the
// hook never nests within ours.
//
// Failures: no member reports one. File errors are ignored (lines still enter
// the queues). If an operation fails half-way while holding the lock (memory
// exhaustion, a throwing clock), the logger becomes damaged: from then on
// lines are dropped after their breadcrumb, snapshots are empty, clearing does
// nothing and re-initialisation keeps the old state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "proto/diag/clock.hpp"
#include "proto/diag/level.hpp"
#include "proto/diag/snapshot.hpp"

namespace wevi_proto::diag {

struct DiagInner;

// Receives "[LEVEL] [category] message" for every WARN and ERROR record,
// folded repetitions and records made before initialisation included.
using BreadcrumbHook = std::function<void(std::string_view)>;

struct DiagLoggerHooks {
  const DiagClock* clock = &system_diag_clock();  // must outlive the logger
  BreadcrumbHook breadcrumb;                      // empty: no breadcrumbs
};

class DiagLogger {
 public:
  explicit DiagLogger(DiagLoggerHooks hooks = {});
  ~DiagLogger();
  DiagLogger(const DiagLogger&) = delete;
  DiagLogger& operator=(const DiagLogger&) = delete;

  // Starts (or restarts) logging into `data_dir`/"diagnostics": creates the
  // folder, cleans up stale files, reads the queues back from the two segment
  // files, then records the INFO "app.boot" line with product, version,
  // platform and process id. A restart discards the old queues and the
  // pending run of repeated lines without a summary.
  void init(std::string_view product, std::string_view version, const std::filesystem::path& data_dir) noexcept;

  // Records one line. An empty (or all white space) message records nothing.
  // Before initialisation only the breadcrumb is made. The same level,
  // category and message within 3 s of the first line of its run is folded
  // into that run and announced by "<message> (repeated <n> more times)"
  // just before the next line that does not fold (or the next snapshot).
  void record(DiagLevel level, std::string_view category, std::string_view message) noexcept;

  // The latest lines for the settings UI. `max_lines` is held to 20..400.
  // With `warn_only` only alert lines; otherwise the newest lines, preceded
  // by older alert lines that are no longer among them (at most half of the
  // lines). `for_upload` passes the text through the upload scrubber. The
  // text keeps its last 48,000 characters. Empty before initialisation and
  // once damaged. Built from memory; no file is read.
  DiagnosticLogSnapshot snapshot(std::uint32_t max_lines, bool warn_only, bool for_upload) noexcept;

  // Empties the queues, drops the pending run without a summary, deletes both
  // segment files and records "diagnostic logs cleared by user".
  void clear() noexcept;

  bool initialized() const noexcept;
  bool damaged() const noexcept;

 private:
  // Runs `op` on the state under the lock; false when not initialised or
  // damaged. An exception out of `op` marks the state damaged.
  bool with_state(const std::function<void(DiagInner&)>& op) noexcept;

  DiagLoggerHooks hooks_;
  mutable std::mutex mutex_;
  std::unique_ptr<DiagInner> state_;
  bool damaged_ = false;
};

}  // namespace wevi_proto::diag
