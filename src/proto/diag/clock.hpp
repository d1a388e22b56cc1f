// The clock the diagnostic log reads: a monotonic one for folding repeated
// lines and a wall clock for timestamps and file ages. Injected so that tests
// move time by hand.
#pragma once

#include <chrono>
#include <string>

namespace wevi_proto::diag {

class DiagClock {
 public:
  virtual ~DiagClock() = default;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
  virtual std::chrono::system_clock::time_point wall() const = 0;
};

// The process's real clocks.
const DiagClock& system_diag_clock();

// Local time with its offset from UTC, "2024-05-01T09:30:05.042+02:00"
// (milliseconds, offset as sign, hours, colon, minutes).
std::string format_local_timestamp(std::chrono::system_clock::time_point when);

}  // namespace wevi_proto::diag
