// wevi-remote: the one executable of Wevi Zivara.
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/mcp/stdio_entry.hpp"
#include "cli/mcp_words/mcp_words.hpp"
#include "proto/policy/runtime_version.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/vault/data_dir.hpp"

int main(int argc, char** argv) {
  wevi_zivara::rt::keep_freed_memory_for_reuse();
  // Before anything else: every version shown or sent goes through the registry.
  wevi_proto::policy::register_native_build_version(wevi_proto::policy::kNativeBuildVersion);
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
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", wevi_proto::policy::app_display_version().c_str());
      return 0;
    }
  }
  if (argc >= 2 && std::strcmp(argv[1], "mcp") == 0) {
    const std::vector<std::string_view> words(argv + 2, argv + argc);
    return wevi_cli::mcp_words::run_mcp_words(words);
  }
  std::fprintf(stderr, "usage: wevi-remote --version | --mcp | mcp stdio\n");
  return 2;
}
