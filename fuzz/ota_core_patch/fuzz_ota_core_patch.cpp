// Arbitrary bytes as a downloaded core patch: it is refused and the target keeps its bytes
// with no staging file beside it, or it is applied and the target is an ELF file of 64 KiB
// to 128 MiB; the new program is started only after a successful apply.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/ota_updater/core_patch.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_ota_core_patch {

namespace ota = wevi_zivara_app_lib::ota_updater;
namespace fs = std::filesystem;

// The folder of this run, removed when the fuzzer exits.
struct WorkDir {
  fs::path path = fs::temp_directory_path() / ("fuzz_ota_core_patch." + std::to_string(::getpid()));
  WorkDir() { fs::create_directories(path / "opt"); }
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& work_dir() {
  static const WorkDir dir;
  return dir.path;
}

void write(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

WEVI_FUZZ_TARGET(fuzz_ota_core_patch)(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = work_dir();
  const fs::path target = dir / "opt" / "wevi-remote";
  const fs::path patch = dir / "patch.gz";
  const std::string old_bytes = "old program";
  write(target, old_bytes);
  write(patch, std::string_view(reinterpret_cast<const char*>(data), size));
  bool started = false;
  ota::CorePatchOptions options;
  options.target = target;
  options.start_program = [&](const fs::path&) { started = true; };
  const auto r = ota::apply_linux_core_patch_in_place(nullptr, dir / "data", patch, "0.0.1", options);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "opt")) ++entries;
  if (entries != 1) std::abort();  // no staging file left beside the target
  if (!r) {
    if (started || read(target) != old_bytes) std::abort();
    return 0;
  }
  const std::string now = read(target);
  if (!started || now.size() < ota::kCorePatchMinBytes || now.size() > ota::kCorePatchMaxBytes ||
      !now.starts_with("\x7f"
                       "ELF"))
    std::abort();
  return 0;
}

}  // namespace fuzz_ota_core_patch
