// The whole process: the mode choice over the process arguments and the
// modes that every program runs the same way (the crash watchdog, the
// command line, the MCP stdio bridge). The graphical application is handed
// in: a test program links it, the program itself loads it from its window
// library (loader/), so that the other modes never map the window's
// libraries.
#pragma once

#include <functional>

#include "app/startup/entry.hpp"
#include "app/startup/process_services.hpp"

namespace wevi_zivara_app_lib::startup {

// The exit status of a mode that returns. `front_end` runs the command line
// (which lives above this library).
int run_process_modes(int argc, char** argv, const std::function<int()>& front_end, ProcessServices& services,
                      const std::function<int(GuiStart)>& graphical);

}  // namespace wevi_zivara_app_lib::startup
