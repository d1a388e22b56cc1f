#include "zivara/rt/clock.hpp"

namespace wevi_zivara::rt {

std::uint64_t Clock::unix_millis() const {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {
class SystemClock final : public Clock {
 public:
  MonoTime now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock()
    : mono_origin_(std::chrono::steady_clock::now()), wall_origin_(std::chrono::system_clock::now()) {}

MonoTime ManualClock::now() const { return mono_origin_ + std::chrono::nanoseconds(offset_ns_.load()); }

WallTime ManualClock::wall_now() const {
  return wall_origin_ +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(offset_ns_.load()));
}

void ManualClock::advance(std::chrono::nanoseconds d) { offset_ns_.fetch_add(d.count()); }

}  // namespace wevi_zivara::rt
