// FileChangeWatch: when a file that is read before every call must be read again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/temp_files.hpp"
#include "zivara/mcp_core/file_watch.hpp"

namespace {

namespace mc = wevi_zivara::mcp_core;
namespace fs = std::filesystem;

std::int64_t ns_of(const timespec& ts) { return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; }

std::int64_t real_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ns_of(ts);
}

// The later of the file's modification and status-change times.
std::int64_t last_change_ns(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return std::max(ns_of(st.st_mtim), ns_of(st.st_ctim));
}

// Replaces the file by a new one (another inode) of the same size and modification time.
void replace_keeping_mtime(const fs::path& p, std::string_view data) {
  const fs::path tmp = p.string() + ".tmp";
  wevi_test::write_file(tmp, "x");
  ASSERT_TRUE(wevi_test::rewrite_file_keeping_mtime(tmp, data));
  struct stat old{};
  ASSERT_EQ(::stat(p.c_str(), &old), 0);
  const timespec times[2] = {old.st_atim, old.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
  fs::rename(tmp, p);
}

TEST(FileChangeWatch, SettledFileIsReadAgainOnlyAfterAChange) {
  wevi_test::TempDir dir;
  const fs::path p = dir.path() / "policy.json";
  // An hour ahead of every file time here: each file counts as settled.
  mc::FileChangeWatch watch(p, [] { return real_now_ns() + 3'600'000'000'000; });
  struct Step {
    const char* what;
    std::function<void()> act;
    bool changed;
  };
  const std::vector<Step> steps = {
      {"missing at first", [] {}, true},
      {"still missing", [] {}, false},
      {"created", [&] { wevi_test::write_file(p, "one"); }, true},
      {"as it was", [] {}, false},
      {"same size and inode, modification time put back",
       [&] { ASSERT_TRUE(wevi_test::rewrite_file_keeping_mtime(p, "two")); }, true},
      {"as it was", [] {}, false},
      {"replaced by a new file of the same size and modification time", [&] { replace_keeping_mtime(p, "six"); }, true},
      {"as it was", [] {}, false},
      {"grown", [&] { ASSERT_TRUE(wevi_test::rewrite_file_keeping_mtime(p, "seven")); }, true},
      {"removed", [&] { fs::remove(p); }, true},
      {"still missing", [] {}, false},
      {"a path stat cannot follow", [&] { fs::create_symlink(p, p); }, true},
      {"still unfollowable: never trusted", [] {}, true},
      {"readable again",
       [&] {
         fs::remove(p);
         wevi_test::write_file(p, "one");
       },
       true},
      {"as it was", [] {}, false},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(watch.changed(), step.changed) << step.what;
  }
  watch.forget();
  EXPECT_TRUE(watch.changed()) << "forgotten";
  EXPECT_FALSE(watch.changed());
}

TEST(FileChangeWatch, RecentlyChangedFileIsReadAtEveryCheckUntilSettled) {
  wevi_test::TempDir dir;
  const fs::path p = dir.path() / "policy.json";
  wevi_test::write_file(p, "one");
  const std::int64_t changed_at = last_change_ns(p);
  std::int64_t now = changed_at + mc::kFileSettleTimeNs - 1;
  mc::FileChangeWatch watch(p, [&] { return now; });
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.changed()) << "a change in the same clock step would look the same";
  EXPECT_TRUE(watch.changed());
  now = changed_at + mc::kFileSettleTimeNs;
  EXPECT_TRUE(watch.changed()) << "the read that settles it";
  EXPECT_FALSE(watch.changed());
  // A clock set back before the file's times: in doubt again once the file changes.
  now = changed_at - 1;
  ASSERT_TRUE(wevi_test::rewrite_file_keeping_mtime(p, "two"));
  EXPECT_TRUE(watch.changed());
  EXPECT_TRUE(watch.changed());
}

TEST(FileChangeWatch, RewriteRightAfterAReadIsSeenOnTheRealClock) {
  wevi_test::TempDir dir;
  const fs::path p = dir.path() / "policy.json";
  mc::FileChangeWatch watch(p);
  for (const char* text : {"aaaa", "bbbb", "cccc", "dddd"}) {
    if (fs::exists(p))
      ASSERT_TRUE(wevi_test::rewrite_file_keeping_mtime(p, text));
    else
      wevi_test::write_file(p, text);
    EXPECT_TRUE(watch.changed()) << text;
  }
}

}  // namespace
