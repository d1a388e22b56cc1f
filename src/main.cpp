// wevi-remote: the one executable of Wevi Zivara and its five process modes.
#include <cstdio>
#include <string>
#include <vector>

#include "app/mcp/stdio_entry.hpp"
#include "app/startup/entry.hpp"
#include "app/startup/frame.hpp"
#include "cli/entry/entry.hpp"
#include "proto/policy/runtime_version.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/vault/data_dir.hpp"

namespace startup = wevi_zivara_app_lib::startup;

int main(int argc, char** argv) {
  wevi_zivara::rt::keep_freed_memory_for_reuse();
  // Before anything else: every version shown or sent goes through the registry.
  wevi_proto::policy::register_native_build_version(wevi_proto::policy::kNativeBuildVersion);
  startup::ProcessServices& services = startup::inert_process_services();
  services.cleanup_stale_old_executables();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  startup::ModeRunners runners;
  runners.crash_watchdog = [&services](std::uint32_t pid, const std::string& path) {
    services.run_crash_watchdog_blocking(pid, path);
  };
  runners.front_end = [argc, argv] { return wevi_cli::entry::run_from_env(argc, argv); };
  runners.mcp_bridge = [] {
    const auto data_dir = wevi_zivara::vault::resolve_zivara_data_dir();
    if (!data_dir) {
      std::fprintf(stderr, "wevi-remote --mcp: no data directory: %s\n", data_dir.error().c_str());
      return;
    }
    wevi_zivara_app_lib::mcp::run_mcp_stdio_bridge(*data_dir);
  };
  runners.graphical = [](startup::GuiStart start) -> int { startup::run_graphical(std::move(start), {}); };
  return startup::run(args, runners);
}
