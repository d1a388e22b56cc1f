#pragma once
// The vault tests' file helpers, beside the shared temporary directory and file reads.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_files.hpp"
#include "zivara/vault/common.hpp"

namespace wevi_test {

inline unsigned file_mode(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Files of a directory whose name contains `part`.
inline int count_entries(const std::filesystem::path& dir, std::string_view part) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(part) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace wevi_test
