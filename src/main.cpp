// wevi-remote: the one executable of Wevi Zivara.
#include <cstdio>
#include <cstring>

#include "app/mcp/stdio_entry.hpp"
#include "cli/entry/entry.hpp"
#include "proto/policy/runtime_version.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/vault/data_dir.hpp"

int main(int argc, char** argv) {
  wevi_zivara::rt::keep_freed_memory_for_reuse();
  // Before anything else: every version shown or sent goes through the registry.
  wevi_proto::policy::register_native_build_version(wevi_proto::policy::kNativeBuildVersion);
  // Mode choice: a command word first, then any --mcp.
  if (argc >= 2 && wevi_cli::entry::enters_command_line(argv[1])) return wevi_cli::entry::run_from_env(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mcp") == 0) {
      const auto data_dir = wevi_zivara::vault::resolve_zivara_data_dir();
      if (!data_dir) {
        std::fprintf(stderr, "wevi-remote --mcp: no data directory: %s\n", data_dir.error().c_str());
        return 1;
      }
      wevi_zivara_app_lib::mcp::run_mcp_stdio_bridge(*data_dir);
      return 0;
    }
  }
  std::fprintf(stderr, "usage: wevi-remote --version | --mcp | mcp stdio\n");
  return 2;
}
