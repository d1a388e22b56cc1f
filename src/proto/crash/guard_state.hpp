// The crash guard state of a guarded process: what the hooks were installed
// with, the monotonic start, and the breadcrumb queue behind the marker file.
//
// The marker "active_<pid>.json" is opened once, at construction, and every
// breadcrumb rewrites it with one positioned write at offset 0: the compact
// JSON, padded with blanks to the longest marker written so far (readers
// take the trailing blanks), so an older, longer copy never shows through.
// The descriptor is close-on-exec; once the file is removed (clean exit,
// SIGTERM) the writes go to the removed file and no marker comes back.
//
// Thread safety: every member may be called from any thread. The queue has
// its own mutex, held only to update it and to assemble the marker text;
// writes are serialised after it by a second one, and a copy older than the
// one already written is dropped, so the file always ends with the newest.
// A failure while the queue is held (memory exhaustion) breaks the queue:
// from then on breadcrumbs are dropped and the copy is empty.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wevi_proto::crash {

inline constexpr std::size_t kMaxBreadcrumbs = 20;
inline constexpr std::size_t kBreadcrumbChars = 200;

class InProcessGuardState {
 public:
  // Creates or truncates the marker in `folder` and writes it without breadcrumbs.
  InProcessGuardState(std::string product, std::string app_version, std::filesystem::path folder, std::uint32_t pid,
                      std::chrono::steady_clock::time_point start_instant, std::uint64_t started_at_ms);
  ~InProcessGuardState();
  InProcessGuardState(const InProcessGuardState&) = delete;
  InProcessGuardState& operator=(const InProcessGuardState&) = delete;

  const std::string& product() const { return product_; }
  const std::string& app_version() const { return app_version_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::uint32_t pid() const { return pid_; }
  std::uint64_t started_at_ms() const { return started_at_ms_; }
  // Whole seconds since the start instant; 0 when `now` is earlier.
  std::uint64_t uptime_secs(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

  // Trimmed, scrubbed and cut to 200 characters; nothing when that leaves
  // nothing. Queued as "[+<uptime>s] <text>" (the 21st line pushes out the
  // oldest), then the marker is rewritten. Failures are ignored.
  void record_breadcrumb(std::string_view text,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) noexcept;

  // The queued lines, oldest first.
  std::vector<std::string> breadcrumbs() const noexcept;

 private:
  struct Line {
    std::string text;
    std::string json;  // `text` as a JSON string
  };
  void write_marker(std::uint64_t seq, std::string_view json) noexcept;

  const std::string product_;
  const std::string app_version_;
  const std::filesystem::path folder_;
  const std::uint32_t pid_;
  const std::chrono::steady_clock::time_point start_instant_;
  const std::uint64_t started_at_ms_;
  // The marker's compact text up to its breadcrumb list.
  std::string marker_head_;

  mutable std::mutex queue_mutex_;
  std::deque<Line> queue_;
  std::uint64_t queued_seq_ = 0;
  bool queue_broken_ = false;

  std::mutex write_mutex_;
  int marker_fd_ = -1;
  std::uint64_t written_seq_ = 0;
  std::size_t marker_length_ = 0;
  std::vector<iovec> write_parts_;  // the JSON, then blanks up to marker_length_
};

// The process-wide slot GUARD_STATE: set at most once (the first state wins),
// never cleared; read without locking.
InProcessGuardState* installed_guard_state() noexcept;
// Stores `state` when the slot is empty; otherwise destroys it and returns false.
bool install_guard_state(std::unique_ptr<InProcessGuardState> state) noexcept;

}  // namespace wevi_proto::crash
