#include "proto/crash/guard_state.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "proto/crash/clock.hpp"
#include "proto/crash/records.hpp"
#include "proto/crash/scrub.hpp"
#include "proto/json/writer.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::crash {

namespace {

std::atomic<InProcessGuardState*> g_guard_state{nullptr};

constexpr std::string_view kMarkerTail = "]}";

std::string json_string(std::string_view text) {
  std::string out;
  json::Writer(out).string(text);
  return out;
}

}  // namespace

InProcessGuardState::InProcessGuardState(std::string product, std::string app_version, std::filesystem::path folder,
                                         std::uint32_t pid, std::chrono::steady_clock::time_point start_instant,
                                         std::uint64_t started_at_ms)
    : product_(std::move(product)),
      app_version_(std::move(app_version)),
      folder_(std::move(folder)),
      pid_(pid),
      start_instant_(start_instant),
      started_at_ms_(started_at_ms) {
  const std::string empty = marker_bytes(ActiveSessionMarker{pid_, product_, app_version_, started_at_ms_, {}});
  marker_head_ = empty.substr(0, empty.size() - kMarkerTail.size());
  marker_fd_ = ::open(marker_path(folder_, pid_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  write_marker(0, empty);
}

InProcessGuardState::~InProcessGuardState() {
  if (marker_fd_ >= 0) ::close(marker_fd_);
}

std::uint64_t InProcessGuardState::uptime_secs(std::chrono::steady_clock::time_point now) const {
  return whole_seconds_between(start_instant_, now);
}

void InProcessGuardState::record_breadcrumb(std::string_view text, std::chrono::steady_clock::time_point now) noexcept {
  try {
    const std::string scrubbed = scrub_crash_text(unicode::trim_white_space(text));
    const std::string_view cut = first_chars(scrubbed, kBreadcrumbChars);
    if (cut.empty()) return;
    Line line;
    const std::string seconds = std::to_string(uptime_secs(now));
    line.text.reserve(seconds.size() + 4 + cut.size());
    line.text.append("[+").append(seconds).append("s] ").append(cut);
    line.json = json_string(line.text);
    // Each thread keeps its buffer for the marker text: no allocation per breadcrumb.
    thread_local std::string marker;
    std::uint64_t seq = 0;
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_broken_) return;
      try {
        if (queue_.size() >= kMaxBreadcrumbs) queue_.pop_front();
        queue_.push_back(std::move(line));
        seq = ++queued_seq_;
        std::size_t size = marker_head_.size() + kMarkerTail.size();
        for (const auto& l : queue_) size += l.json.size() + 1;
        marker.reserve(size);
        marker.assign(marker_head_);
        for (std::size_t i = 0; i < queue_.size(); ++i) {
          if (i > 0) marker.push_back(',');
          marker += queue_[i].json;
        }
        marker += kMarkerTail;
      } catch (...) {
        queue_broken_ = true;
        return;
      }
    }
    write_marker(seq, marker);
  } catch (...) {
    // Without memory for the line it is simply not recorded.
  }
}

std::vector<std::string> InProcessGuardState::breadcrumbs() const noexcept {
  try {
    std::lock_guard lock(queue_mutex_);
    if (queue_broken_) return {};
    std::vector<std::string> out;
    out.reserve(queue_.size());
    for (const auto& l : queue_) out.push_back(l.text);
    return out;
  } catch (...) {
    return {};
  }
}

void InProcessGuardState::write_marker(std::uint64_t seq, std::string_view json) noexcept {
  // Blanks for the padding, sent from here rather than copied after the JSON.
  static const std::string blanks(4096, ' ');
  std::lock_guard lock(write_mutex_);
  if (marker_fd_ < 0 || seq < written_seq_) return;
  try {
    write_parts_.assign(1, iovec{const_cast<char*>(json.data()), json.size()});
    for (std::size_t pad = marker_length_ > json.size() ? marker_length_ - json.size() : 0; pad > 0;) {
      const std::size_t n = std::min(pad, blanks.size());
      write_parts_.push_back({const_cast<char*>(blanks.data()), n});
      pad -= n;
    }
  } catch (...) {
    return;
  }
  // One positioned write; a failed or short one is not retried: the next breadcrumb writes again.
  if (write_parts_.size() == 1) {
    (void)::pwrite(marker_fd_, json.data(), json.size(), 0);
  } else {
    (void)::pwritev(marker_fd_, write_parts_.data(), static_cast<int>(write_parts_.size()), 0);
  }
  marker_length_ = std::max(marker_length_, json.size());
  written_seq_ = seq;
}

InProcessGuardState* installed_guard_state() noexcept { return g_guard_state.load(std::memory_order_acquire); }

bool install_guard_state(std::unique_ptr<InProcessGuardState> state) noexcept {
  InProcessGuardState* expected = nullptr;
  if (!g_guard_state.compare_exchange_strong(expected, state.get(), std::memory_order_acq_rel)) return false;
  // Owned by the slot for the rest of the process.
  (void)state.release();
  return true;
}

}  // namespace wevi_proto::crash
