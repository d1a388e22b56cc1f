// The inputs given to state kept across inputs (a session, a set of
// streams), for replaying a crash that depends on the inputs before it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>

namespace wevi_fuzz {

// Writes every input given to `slot`'s kept state since its renewal to a folder
// named by WEVI_FUZZ_INPUT_LOG, as <slot>-<number>, the earlier ones removed
// on renewal; off when the variable is unset.
class KeptInputLog {
 public:
  void renewed(int slot) {
    if (!dir_) return;
    std::error_code ec;
    std::filesystem::create_directories(*dir_, ec);
    const std::string prefix = std::to_string(slot) + "-";
    for (const auto& e : std::filesystem::directory_iterator(*dir_, ec)) {
      if (e.path().filename().string().starts_with(prefix)) std::filesystem::remove(e.path(), ec);
    }
  }
  void add(int slot, int number, std::span<const std::uint8_t> input) {
    if (!dir_) return;
    char name[32];
    std::snprintf(name, sizeof name, "%d-%06d", slot, number);
    std::ofstream(*dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }

 private:
  std::optional<std::filesystem::path> dir_ = [] {
    const char* d = std::getenv("WEVI_FUZZ_INPUT_LOG");
    return d && *d ? std::optional<std::filesystem::path>(d) : std::nullopt;
  }();
};

}  // namespace wevi_fuzz
