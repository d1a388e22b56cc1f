// The two clocks of the crash guard.
#pragma once

#include <chrono>
#include <cstdint>

namespace wevi_proto::crash {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads earlier.
inline std::uint64_t wall_clock_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Whole seconds from `start` to `now` on the monotonic clock; 0 when `now` is earlier.
inline std::uint64_t whole_seconds_between(std::chrono::steady_clock::time_point start,
                                           std::chrono::steady_clock::time_point now) {
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

}  // namespace wevi_proto::crash
