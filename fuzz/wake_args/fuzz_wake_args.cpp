// Arbitrary bytes as a second instance's "wake_args.json", taken by the
// watcher's hand-off step from a data directory that holds a few real
// package files: no crash, both files are consumed, and only texts naming
// existing regular package files come out, at most 64 of them.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/startup/handoff/handoff.hpp"
#include "support/fuzz_target.hpp"
#include "support/run_folder.hpp"

namespace fuzz_wake_args {

namespace su = wevi_zivara_app_lib::startup;

// A data directory of this process with "a.apk", "B.APKS" and a folder "c.apk".
const std::filesystem::path& data_dir() {
  static const wevi_fuzz::RunFolder dir("fuzz_wake_args");
  [[maybe_unused]] static const bool filled = [] {
    std::filesystem::create_directories(dir.path() / "c.apk");
    std::ofstream(dir.path() / "a.apk") << "PK";
    std::ofstream(dir.path() / "B.APKS") << "PK";
    return true;
  }();
  return dir.path();
}

WEVI_FUZZ_TARGET(fuzz_wake_args)(const std::uint8_t* data, std::size_t size) {
  const auto& dir = data_dir();
  std::ofstream(dir / "wake_args.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::ofstream(dir / "wake.signal") << "wake";
  const auto taken = su::take_wake_handoff(dir, su::is_package_file);
  if (!taken) std::abort();
  if (std::filesystem::exists(dir / "wake.signal") || std::filesystem::exists(dir / "wake_args.json")) std::abort();
  if (!taken->args) return 0;
  if (taken->args->packages.size() > su::kMaxWakePackages) std::abort();
  for (const std::string& path : taken->args->packages)
    if (!su::ends_with_package_suffix(path) || !std::filesystem::is_regular_file(path)) std::abort();
  // Read again, the text gives the same arguments.
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (su::read_wake_args(text, su::is_package_file) != taken->args) std::abort();
  return 0;
}

}  // namespace fuzz_wake_args
