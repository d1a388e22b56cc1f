#pragma once
// What the input tests share: one 1920x1080 monitor and no uinput device.
#include <optional>

#include "app/desktop_input/input.hpp"

namespace wevi_test {

inline wevi_zivara_app_lib::desktop_host::DesktopMonitorInfo full_hd_screen() {
  wevi_zivara_app_lib::desktop_host::DesktopMonitorInfo m;
  m.id = "display-0";
  m.width = 1920;
  m.height = 1080;
  return m;
}

// The opener never opens a device, so injection takes the X11 or command-line paths.
class NoUinput final : public wevi_zivara_app_lib::desktop_host::platform::UinputOpener {
 public:
  std::optional<wevi_zivara_app_lib::desktop_host::platform::UinputFds> open() override { return std::nullopt; }
};

}  // namespace wevi_test
