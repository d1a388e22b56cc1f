// wevi-remote: the one executable of Wevi Zivara.
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kNativeBuildVersion = "0.1.8.0065";
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", kNativeBuildVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "usage: wevi-remote --version\n");
  return 2;
}
