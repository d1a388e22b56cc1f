/*
 * Supplies the real clocks behind the DiagClock interface and turns a wall-clock reading into
 * timestamp text. The text is built from one millisecond count, so its seconds and milliseconds
 * cannot disagree.
 */
#include "proto/diag/clock.hpp"

#include <fmt/format.h>

#include <ctime>

namespace wevi_proto::diag {

namespace {

class SystemDiagClock final : public DiagClock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const DiagClock& system_diag_clock() {
  static const SystemDiagClock clock;
  return clock;
}

std::string format_local_timestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(when.time_since_epoch()).count();
  // Rounds towards minus infinity so that millis stays within 0 to 999 before 1970 too: -1 ms
  // gives second -1 and 999 ms.
  const auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const auto millis = ms - static_cast<long long>(secs) * 1000;
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) {
    gmtime_r(&secs, &tm);
    tm.tm_gmtoff = 0;
  }
  const long offset_min = tm.tm_gmtoff / 60;
  // The sign is printed apart from the hours: -1800 seconds gives -00:30, where the zero hours
  // could not carry it.
  const long abs_min = offset_min < 0 ? -offset_min : offset_min;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, offset_min < 0 ? '-' : '+', abs_min / 60,
                     abs_min % 60);
}

}  // namespace wevi_proto::diag
