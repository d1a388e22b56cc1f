#pragma once
// A directory to be a child's whole PATH: this machine's programs (links into /usr/bin),
// less the ones a test takes away, and stand-in programs the test writes at run time.
//
//   ProgramDir bin(tmp / "bin", {"x-terminal-emulator", "kitty"});   none of the two
//   bin.write_script("kitty", "echo \"$@\" > /tmp/args\n");           a /bin/sh script
//   o.env = {{"PATH", bin.path().string()}};
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "support/temp_files.hpp"

namespace wevi_test {

class ProgramDir {
 public:
  explicit ProgramDir(std::filesystem::path dir, const std::set<std::string>& without = {}) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    for (const auto& entry : std::filesystem::directory_iterator("/usr/bin"))
      if (!without.contains(entry.path().filename().string()))
        std::filesystem::create_symlink(entry.path(), dir_ / entry.path().filename());
  }

  // `name` as a /bin/sh script of `body` with the given mode (0700: the owner runs it);
  // a program of that name already there is replaced.
  std::filesystem::path write_script(std::string_view name, std::string_view body, mode_t mode = 0700) const {
    return write_program(name, "#!/bin/sh\n" + std::string(body), mode);
  }
  // `name` as a file of exactly `text` (its own "#!" line, or none), with the given mode.
  std::filesystem::path write_program(std::string_view name, std::string_view text, mode_t mode = 0700) const {
    const auto p = dir_ / name;
    std::filesystem::remove(p);
    write_file(p, text);
    ::chmod(p.c_str(), mode);
    return p;
  }
  void remove(std::string_view name) const { std::filesystem::remove(dir_ / name); }

  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace wevi_test
