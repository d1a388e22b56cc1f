// Shared fixtures of the diagnostic log tests: a clock moved by hand and log
// line readers, over the shared temporary folder and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "proto/diag/clock.hpp"
#include "support/temp_files.hpp"

namespace wevi_proto::diag::testing {

using wevi_test::read_file;
using wevi_test::TempDir;
using wevi_test::write_file;

// Time stands still until a test moves it. There is no lock, so the clock must not be changed
// while other threads are logging.
class ManualClock final : public DiagClock {
 public:
  std::chrono::steady_clock::time_point monotonic() const override { return mono_; }
  std::chrono::system_clock::time_point wall() const override {
    // Only wall time can be made to fail; monotonic time keeps working.
    if (fail_wall_) throw std::runtime_error("clock failure");
    return wall_;
  }
  void advance(std::chrono::nanoseconds d) {
    mono_ += d;
    // The cast rounds down to the system clock's tick, so where that tick is coarser than 1 ns, a
    // tiny step may move only the monotonic time.
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  // Moves wall time alone, like a user setting the clock; monotonic time stays where it was.
  void set_wall(std::chrono::system_clock::time_point t) { wall_ = t; }
  void fail_wall(bool fail) { fail_wall_ = fail; }

 private:
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'714'555'805)};
  bool fail_wall_ = false;
};

// A final newline does not produce an empty last line, but blank lines in between are kept:
// "a\n\nb\n" gives "a", "" and "b".
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The part of a log line after its timestamp: "[WARN] [net.env] message".
inline std::string without_timestamp(const std::string& line) {
  const std::size_t space = line.find(' ');
  return space == std::string::npos ? line : line.substr(space + 1);
}

inline std::vector<std::string> file_entries(const std::filesystem::path& file) {
  std::vector<std::string> entries;
  // When the file gives no content the result is an empty list, so a comparison fails normally
  // instead of throwing.
  for (const auto& line : split_lines(read_file(file).value_or(""))) entries.push_back(without_timestamp(line));
  return entries;
}

}  // namespace wevi_proto::diag::testing
