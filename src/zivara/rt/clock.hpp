#pragma once
// Injectable time. Production code takes a `const Clock&` (defaulting to
// `system_clock()`), so tests of 30 s, 120 s or 600 s rules advance a
// `ManualClock` instead of sleeping.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace wevi_zivara::rt {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual MonoTime now() const = 0;       // monotonic
  virtual WallTime wall_now() const = 0;  // calendar time
  std::uint64_t unix_millis() const;
};

// The real clocks; one shared instance.
const Clock& system_clock();

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  ManualClock();
  MonoTime now() const override;
  WallTime wall_now() const override;
  void advance(std::chrono::nanoseconds d);

 private:
  std::atomic<std::int64_t> offset_ns_{0};
  MonoTime mono_origin_;
  WallTime wall_origin_;
};

}  // namespace wevi_zivara::rt
