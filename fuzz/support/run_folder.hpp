// A folder of one fuzz run's own in the temporary folder: made when the object is, and
// removed with all it holds when it goes, which for a function's static is when the
// program exits (libFuzzer ends a bounded run with exit()).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace wevi_fuzz {

class RunFolder {
 public:
  // "<TMPDIR>/<prefix>.XXXXXX".
  explicit RunFolder(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~RunFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace wevi_fuzz
