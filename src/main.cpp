// wevi-remote: the one executable of Wevi Zivara.
#include <cstdio>
#include <cstring>

#include "proto/policy/runtime_version.hpp"

int main(int argc, char** argv) {
  // Before anything else: every version shown or sent goes through the registry.
  wevi_proto::policy::register_native_build_version(wevi_proto::policy::kNativeBuildVersion);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", wevi_proto::policy::app_display_version().c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "usage: wevi-remote --version\n");
  return 2;
}
