// A desktop environment for the capture tests: a private program directory with DISPLAY naming
// the test's X server.
#pragma once

#include <string>

#include "app/desktop_host/tool_box.hpp"

namespace capture_tests {

struct Desk {
  explicit Desk(const std::string& display) {
    env = box.env();
    env.set("DISPLAY", display);
  }
  wevi_test::ToolBox box;
  wevi_zivara_app_lib::desktop_host::platform::HostEnv env;
};

}  // namespace capture_tests
