// The xrandr monitor listing reader on arbitrary text: every monitor it yields has a valid
// geometry and rate, ids follow the positions, and exactly one is primary.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/desktop_host/monitor_parse.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_desktop_xrandr_monitors {

using namespace wevi_zivara_app_lib::desktop_host::platform;

WEVI_FUZZ_TARGET(fuzz_desktop_xrandr_monitors)(const std::uint8_t* data, std::size_t size) {
  const auto monitors = parse_xrandr_monitors(std::string_view(reinterpret_cast<const char*>(data), size));
  std::size_t primaries = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const auto& m = monitors[i];
    if (m.id != "display-" + std::to_string(i) || m.width < 160 || m.height < 120) std::abort();
    if (m.refresh_hz < 30 || m.refresh_hz > 144 || m.stable_id == 0) std::abort();
    primaries += m.is_primary;
  }
  if (!monitors.empty() && primaries != 1) std::abort();
  (void)topology_fingerprint(monitors);
  return 0;
}

}  // namespace fuzz_desktop_xrandr_monitors
