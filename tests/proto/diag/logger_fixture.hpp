// A logger over a temporary data directory with a hand-moved clock and a
// breadcrumb recorder.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "proto/diag/logger.hpp"
#include "support.hpp"

namespace wevi_proto::diag::testing {

class DiagLoggerTest : public ::testing::Test {
 protected:
  DiagLoggerTest()
      : logger(DiagLoggerHooks{&clock, [this](std::string_view b) {
                                 // Breadcrumbs arrive outside the logger's lock, from any thread.
                                 std::lock_guard lock(crumbs_mutex);
                                 breadcrumbs.emplace_back(b);
                               }}) {}

  void start() { logger.init("wevi-remote", "0.1.8", dir.path()); }
  std::filesystem::path diag_dir() const { return dir.path() / "diagnostics"; }
  std::filesystem::path current() const { return diag_dir() / "wevi-diag.log"; }
  std::filesystem::path previous() const { return diag_dir() / "wevi-diag.1.log"; }
  std::vector<std::string> entries() const { return file_entries(current()); }
  // Entries of the recent queue, as a full snapshot shows them.
  std::vector<std::string> shown(std::uint32_t max_lines = 400, bool warn_only = false) {
    auto lines = split_lines(logger.snapshot(max_lines, warn_only, false).log_text);
    std::vector<std::string> out;
    for (std::size_t i = 1; i < lines.size(); ++i) out.push_back(without_timestamp(lines[i]));
    return out;
  }

  TempDir dir;
  ManualClock clock;
  std::mutex crumbs_mutex;
  std::vector<std::string> breadcrumbs;
  DiagLogger logger;
};

}  // namespace wevi_proto::diag::testing
