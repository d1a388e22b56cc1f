// The DRM "modes" file reader on arbitrary text: a mode it accepts is at least 320 x 240 with
// a rate in 30..144.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/desktop_host/monitor_parse.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_desktop_drm_modes {

using namespace wevi_zivara_app_lib::desktop_host::platform;

WEVI_FUZZ_TARGET(fuzz_desktop_drm_modes)(const std::uint8_t* data, std::size_t size) {
  const auto mode = parse_drm_modes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (mode && (mode->width < 320 || mode->height < 240 || mode->refresh_hz < 30 || mode->refresh_hz > 144))
    std::abort();
  return 0;
}

}  // namespace fuzz_desktop_drm_modes
