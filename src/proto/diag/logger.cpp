/*
 * Takes in diagnostic lines, cleans them, folds quick repetitions and passes the rest on for
 * output. record normalizes and sends breadcrumbs without the lock, then folds and emits inside
 * with_state. init builds a whole new state off to the side and swaps it in under the same mutex,
 * so other threads see either the old state or the complete new one.
 */
#include "proto/diag/logger.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <limits>

#include "proto/diag/gc.hpp"
#include "proto/diag/log_files.hpp"
#include "proto/diag/scrub.hpp"
#include "proto/diag/state.hpp"
#include "proto/diag/text.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::diag {

namespace {

constexpr std::size_t kCategoryMaxChars = 48;
constexpr std::size_t kMessageMaxChars = 512;

std::string normalize_category(std::string_view category) {
  const std::string clean = sanitize_utf8(category);
  const std::string_view cut = first_scalars(unicode::trim_white_space(clean), kCategoryMaxChars);
  return cut.empty() ? std::string("app") : std::string(cut);
}

std::string normalize_message(std::string_view message) {
  const std::string clean = sanitize_utf8(message);
  // Scrubbing comes before cutting, since a cut through an e-mail address could leave a part that
  // the scrubber no longer recognizes. A result of 513 characters keeps 511 plus the ellipsis, 512
  // in all.
  std::string scrubbed = scrub_diagnostic_local_text(unicode::trim_white_space(clean));
  if (count_scalars(scrubbed) > kMessageMaxChars) {
    scrubbed = std::string(first_scalars(scrubbed, kMessageMaxChars - 1)) + "\u2026";
  }
  return scrubbed;
}

bool folds_into(const DedupStreak& streak, DiagLevel level, std::string_view category, std::string_view message,
                std::chrono::steady_clock::time_point now) {
  if (streak.level != level || streak.category != category || streak.message != message) {
    return false;
  }
  // The window runs from the first line of the streak and repeats do not extend it: with 3 s,
  // equal lines at 0, 2 and 3 s fold, and one at 4 s starts a new streak.
  return now <= streak.started || now - streak.started <= kFoldWindow;
}

}  // namespace

DiagLogger::DiagLogger(DiagLoggerHooks hooks) : hooks_(std::move(hooks)) {}

// Defined here, where DiagInner is a complete type, as unique_ptr needs that to delete it.
DiagLogger::~DiagLogger() = default;

bool DiagLogger::with_state(const std::function<void(DiagInner&)>& op) noexcept {
  std::lock_guard lock(mutex_);
  if (!state_ || damaged_) return false;
  try {
    op(*state_);
  } catch (...) {
    // op may have stopped between two changes, so the state is not used again.
    damaged_ = true;
  }
  return true;
}

bool DiagLogger::initialized() const noexcept {
  std::lock_guard lock(mutex_);
  return state_ != nullptr;
}

bool DiagLogger::damaged() const noexcept {
  std::lock_guard lock(mutex_);
  return damaged_;
}

void DiagLogger::init(std::string_view product, std::string_view version,
                      const std::filesystem::path& data_dir) noexcept {
  try {
    auto fresh = std::make_unique<DiagInner>();
    fresh->product = sanitize_utf8(product);
    fresh->version = sanitize_utf8(version);
    fresh->data_dir = data_dir;
    fresh->diag_dir = data_dir / "diagnostics";
    create_private_dirs(fresh->diag_dir);
    run_gc(fresh->diag_dir, fresh->data_dir, hooks_.clock->wall());
    read_back_segments(fresh->diag_dir, [&](DiagLevel level, std::string_view line) {
      remember_line(*fresh, level, std::string(line));
    });
    {
      std::lock_guard lock(mutex_);
      if (damaged_) return;
      state_ = std::move(fresh);
    }
    // record takes the mutex itself, which is not recursive, so this call must come after the
    // block that holds the lock.
    record(DiagLevel::Info, "app.boot",
           fmt::format("product={} version={} os={}/{} pid={}", product, version, "linux", "x86_64", ::getpid()));
  } catch (...) {
    // Initialisation reports nothing; the previous state (if any) stays.
  }
}

void DiagLogger::record(DiagLevel level, std::string_view category, std::string_view message) noexcept {
  try {
    const std::string cat = normalize_category(category);
    const std::string msg = normalize_message(message);
    if (msg.empty()) return;
    if (is_alert(level) && hooks_.breadcrumb) {
      try {
        hooks_.breadcrumb(fmt::format("[{}] [{}] {}", diag_level_name(level), cat, msg));
      } catch (...) {
        // A failing breadcrumb must not cost the log line.
      }
    }
    const DiagClock& clock = *hooks_.clock;
    with_state([&](DiagInner& state) {
      const auto now = clock.monotonic();
      if (state.dedup && folds_into(*state.dedup, level, cat, msg, now)) {
        // The count stops at 4,294,967,295 instead of wrapping to 0.
        if (state.dedup->repeats < std::numeric_limits<std::uint32_t>::max()) {
          ++state.dedup->repeats;
        }
        return;
      }
      // The ended run's summary goes out before the new line, which keeps the log in order.
      flush_dedup_streak(state, clock);
      emit_formatted_line(state, clock, level, cat, msg);
      state.dedup = DedupStreak{cat, msg, now, 0, level};
    });
  } catch (...) {
    // Recording never fails towards the caller.
  }
}

}  // namespace wevi_proto::diag
