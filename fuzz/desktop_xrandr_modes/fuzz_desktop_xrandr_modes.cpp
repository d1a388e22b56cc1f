// The xrandr mode listing reader on arbitrary text: listed modes are distinct and at least
// 800 x 600, and choosing a mode for any request gives a listed one (or the request): one
// from the input's first bytes, and the ends of the sizes a controller may ask for.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/desktop_host/monitor_parse.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_desktop_xrandr_modes {

using namespace wevi_zivara_app_lib::desktop_host::platform;

WEVI_FUZZ_TARGET(fuzz_desktop_xrandr_modes)(const std::uint8_t* data, std::size_t size) {
  const auto entries = parse_xrandr_output_modes(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& e : entries) {
    for (std::size_t i = 0; i < e.modes.size(); ++i) {
      if (e.modes[i].width < 800 || e.modes[i].height < 600) std::abort();
      if (std::find(e.modes.begin() + i + 1, e.modes.end(), e.modes[i]) != e.modes.end()) std::abort();
    }
    constexpr std::uint32_t kMax = UINT32_MAX;
    for (const wevi_proto::DisplaySize request :
         {wevi_proto::DisplaySize{size > 0 ? data[0] * 17u : 0u, size > 1 ? data[1] * 9u : 0u},
          wevi_proto::DisplaySize{kMax, kMax}, wevi_proto::DisplaySize{1, kMax}, wevi_proto::DisplaySize{kMax, 0}}) {
      const auto chosen = choose_mode(e.modes, request);
      if (!e.modes.empty() && chosen != request && std::find(e.modes.begin(), e.modes.end(), chosen) == e.modes.end())
        std::abort();
    }
  }
  return 0;
}

}  // namespace fuzz_desktop_xrandr_modes
