#include "app/startup/process.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "app/mcp/stdio_entry.hpp"
#include "zivara/vault/data_dir.hpp"

namespace wevi_zivara_app_lib::startup {

int run_process_modes(int argc, char** argv, const std::function<int()>& front_end, ProcessServices& services,
                      const std::function<int(GuiStart)>& graphical) {
  services.cleanup_stale_old_executables();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ModeRunners runners;
  runners.crash_watchdog = [&services](std::uint32_t pid, const std::string& path) {
    services.run_crash_watchdog_blocking(pid, path);
  };
  runners.front_end = front_end;
  runners.mcp_bridge = [] {
    const auto data_dir = wevi_zivara::vault::resolve_zivara_data_dir();
    if (!data_dir) {
      std::fprintf(stderr, "wevi-remote --mcp: no data directory: %s\n", data_dir.error().c_str());
      return;
    }
    mcp::run_mcp_stdio_bridge(*data_dir);
  };
  runners.graphical = graphical;
  return run(args, runners);
}

}  // namespace wevi_zivara_app_lib::startup
