#pragma once
// Whether a file may have changed since this process last read it, from one stat, so that
// a file read before every call is read only when it changed.
//
// A read is reused only while stat shows the same file as at that read (device, inode,
// size, modification and status-change times to the nanosecond) and the read began
// `kFileSettleTimeNs` or more after both times. The second rule covers what stat cannot
// tell: file times come from a clock that moves in steps (and some file systems keep only
// whole seconds), so a change right after an earlier one can leave every field as it
// was. A file that changed so recently is read again at every check until it has
// settled; a failing stat (other than a missing file) counts as a change every time.
//
// Header only: the engine's module is a unity build whose grouping new sources shift.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>

namespace wevi_zivara::mcp_core {

inline constexpr std::int64_t kFileSettleTimeNs = 3'000'000'000;

namespace file_watch_detail {

inline std::int64_t ns_of(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

inline std::int64_t real_time_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ns_of(ts);
}

inline bool stat_says_missing() { return errno == ENOENT || errno == ENOTDIR; }

}  // namespace file_watch_detail

// True when stat says the path names nothing (not when stat fails otherwise).
inline bool file_is_missing(const std::filesystem::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) != 0 && file_watch_detail::stat_says_missing();
}

// Not safe for concurrent use: its owner serialises the checks.
class FileChangeWatch {
 public:
  // Nanoseconds since the epoch on the clock that file times come from.
  using WallClock = std::function<std::int64_t()>;
  explicit FileChangeWatch(std::filesystem::path path, WallClock wall_clock = file_watch_detail::real_time_ns)
      : path_(std::move(path)), wall_clock_(std::move(wall_clock)) {}

  // True when the file must be read (again): the first check, a change or any doubt.
  // Call it just before reading; the stat it takes stands for that read.
  bool changed() {
    // Taken before the stat: a change after it gets a file time at least this late.
    const std::int64_t now = wall_clock_();
    struct stat st{};
    Stamp stamp;
    if (::stat(path_.c_str(), &st) == 0) {
      stamp = Stamp{true,
                    static_cast<std::uint64_t>(st.st_dev),
                    static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size),
                    file_watch_detail::ns_of(st.st_mtim),
                    file_watch_detail::ns_of(st.st_ctim)};
    } else if (!file_watch_detail::stat_says_missing()) {
      seen_.reset();
      return true;
    }
    const bool same = settled_ && seen_ == stamp;
    if (!same) {
      seen_ = stamp;
      // A missing file has no times to be unsure about.
      settled_ = !stamp.exists || now - std::max(stamp.mtime_ns, stamp.ctime_ns) >= kFileSettleTimeNs;
    }
    return !same;
  }
  // The next check says changed (this process has just written the file).
  void forget() { seen_.reset(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Stamp {
    bool exists = false;
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  std::filesystem::path path_;
  WallClock wall_clock_;
  std::optional<Stamp> seen_;  // the last check's stamp
  bool settled_ = false;       // and that check was late enough to trust it
};

}  // namespace wevi_zivara::mcp_core
