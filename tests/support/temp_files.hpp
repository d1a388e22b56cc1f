// A private temporary directory per test, and whole-file reads and writes.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wevi_test {

// Made in the system's temporary folder (mode 0700), removed with its content
// (its own permissions put back first, for a test that took them away).
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wevi-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed for " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The path of `name` inside it, as text (for command lines).
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// `program` placed at `to` as a hard link, or as a copy where the two are on different
// file systems: the built programs are hundreds of megabytes in the sanitizer tree, and a
// copy of each for every test that runs one alone in a folder can fill a small disk.
inline void place_program(const std::filesystem::path& program, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_hard_link(program, to, ec);
  if (ec) std::filesystem::copy_file(program, to);
}

// The file's bytes, or none when it cannot be opened or read (a failed read throws
// from the stream buffer, as for a /proc file of a process that has just ended).
inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

// The file's bytes, or "" when it cannot be read.
inline std::string file_text(const std::filesystem::path& p) { return read_file(p).value_or(""); }

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Rewrites an existing file in place (same inode) with `data` and puts its modification
// time back to what it was: with data of the same size only the status-change time, if
// even that, tells the new content from the old. False when any step failed.
inline bool rewrite_file_keeping_mtime(const std::filesystem::path& p, std::string_view data) {
  struct stat before{};
  if (::stat(p.c_str(), &before) != 0) return false;
  write_file(p, data);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  return ::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0;
}

}  // namespace wevi_test
