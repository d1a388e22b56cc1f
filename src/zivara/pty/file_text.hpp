#pragma once
// Small file and text checks that the terminal service's sources share.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string_view>

namespace wevi_zivara::pty {

// Whether `p` names a regular file (links followed).
inline bool names_regular_file(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether `p` names a directory (links followed).
inline bool names_directory(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// `s` without leading and trailing ASCII white space.
inline std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace wevi_zivara::pty
