/*
 * Checks age-based clean-up against one fixed instant, so no result depends on the real clock.
 * Each test fills a temporary folder with files whose modification times are set relative to that
 * instant, runs the clean-up once with the same instant passed in, and then looks at which paths
 * are left. The first test works on a single folder, the second on the diagnostics folder together
 * with its crash_guard neighbour.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "proto/diag/gc.hpp"
#include "support.hpp"

namespace wevi_proto::diag {
namespace {

using namespace std::chrono;
using testing::TempDir;

const system_clock::time_point kNow{seconds(1'800'000'000)};

// The file is written first and dated afterwards, because writing would set the modification time
// back to the present.
void touch(const std::filesystem::path& file, system_clock::time_point modified) {
  testing::write_file(file, "x");
  const auto ns = duration_cast<nanoseconds>(modified.time_since_epoch()).count();
  const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(DiagGc, RemovesFilesSevenDaysOldAndTemporaryOnes) {
  TempDir dir;
  const auto& d = dir.path();
  // Seven days are 604,800 seconds and the limit is inclusive: one second less keeps the file,
  // exactly that age removes it.
  touch(d / "wevi-diag.1.log", kNow - seconds(604'799));
  touch(d / "old.txt", kNow - seconds(604'800));
  touch(d / "wevi-diag.log", kNow - hours(24 * 365));
  touch(d / "fresh.tmp", kNow);
  touch(d / "future.tmp", kNow + hours(5));
  touch(d / "future.txt", kNow + hours(5));
  std::filesystem::create_directory(d / "old-folder");
  touch(d / "old-folder" / "inner", kNow - hours(24 * 30));
  touch(d / "old-folder", kNow - hours(24 * 30));

  gc_stale_files_in_dir(d, true, kNow);

  EXPECT_TRUE(std::filesystem::exists(d / "wevi-diag.1.log"));
  EXPECT_FALSE(std::filesystem::exists(d / "old.txt"));
  EXPECT_TRUE(std::filesystem::exists(d / "wevi-diag.log"));
  EXPECT_FALSE(std::filesystem::exists(d / "fresh.tmp"));
  EXPECT_FALSE(std::filesystem::exists(d / "future.tmp"));
  EXPECT_TRUE(std::filesystem::exists(d / "future.txt"));
  EXPECT_TRUE(std::filesystem::exists(d / "old-folder" / "inner"));  // not recursive
}

TEST(DiagGc, CrashGuardFolderSparesNothing) {
  TempDir dir;
  const auto diag = dir.path() / "diagnostics";
  const auto crash = dir.path() / "crash_guard";
  std::filesystem::create_directories(diag);
  std::filesystem::create_directories(crash);
  // The same name at the same age of eight days stands in both folders, so only the folder decides
  // whether it is spared.
  touch(diag / "wevi-diag.log", kNow - hours(24 * 8));
  touch(crash / "wevi-diag.log", kNow - hours(24 * 8));
  touch(crash / "pending_1.json", kNow - hours(24 * 8));
  touch(crash / "active_42.json", kNow - hours(24 * 6));

  run_gc(diag, dir.path(), kNow);

  EXPECT_TRUE(std::filesystem::exists(diag / "wevi-diag.log"));
  EXPECT_FALSE(std::filesystem::exists(crash / "wevi-diag.log"));
  EXPECT_FALSE(std::filesystem::exists(crash / "pending_1.json"));
  EXPECT_TRUE(std::filesystem::exists(crash / "active_42.json"));
}

}  // namespace
}  // namespace wevi_proto::diag
