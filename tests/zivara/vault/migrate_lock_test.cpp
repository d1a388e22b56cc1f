#include <sys/stat.h>

#include <gtest/gtest.h>

#include "zivara/vault/migrate_lock.hpp"
#include "zivara/vault/temp_dir.hpp"

using namespace std::chrono_literals;
using wevi_zivara::vault::MigrateLockOptions;
using wevi_zivara::vault::with_migrate_lock;

namespace {

std::chrono::system_clock::time_point mtime_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// A clock relative to the lock file's modification time and a sleep that only counts.
struct FakeTime {
  std::chrono::system_clock::duration offset{};
  std::filesystem::path lock;
  int sleeps = 0;
  MigrateLockOptions options() {
    return MigrateLockOptions{
        .now = [this] { return mtime_of(lock) + offset; },
        .sleep =
            [this](std::chrono::milliseconds d) {
              EXPECT_EQ(d, 15ms);
              ++sleeps;
            },
    };
  }
};

}  // namespace

TEST(MigrateLock, HeldDuringTheOperationAndReleasedAfter) {
  wevi_test::TempDir tmp;
  const auto lock = tmp / ".migrate.lock";
  std::string content;
  unsigned mode = 0;
  const int result = with_migrate_lock(tmp.path(), [&] {
    content = wevi_test::read_file(lock);
    mode = wevi_test::file_mode(lock);
    return 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(content, "pid=" + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(mode, 0600u);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST(MigrateLock, ReleasedWhenTheOperationFails) {
  wevi_test::TempDir tmp;
  auto result = with_migrate_lock(tmp.path(), [] { return std::expected<int, std::string>(std::unexpected("no")); });
  EXPECT_FALSE(result);
  EXPECT_FALSE(std::filesystem::exists(tmp / ".migrate.lock"));
}

struct StaleCase {
  std::chrono::seconds age;
  bool taken;
  int sleeps;
};

class MigrateLockStaleness : public ::testing::TestWithParam<StaleCase> {};

TEST_P(MigrateLockStaleness, AgeDecides) {
  wevi_test::TempDir tmp;
  FakeTime time{.offset = GetParam().age, .lock = tmp / ".migrate.lock"};
  wevi_test::write_file(time.lock, "pid=1\n");
  bool ran = false;
  bool lock_was_ours = false;
  with_migrate_lock(
      tmp.path(),
      [&] {
        ran = true;
        lock_was_ours = wevi_test::read_file(time.lock) == "pid=" + std::to_string(::getpid()) + "\n";
      },
      time.options());
  EXPECT_TRUE(ran);
  EXPECT_EQ(lock_was_ours, GetParam().taken);
  EXPECT_EQ(time.sleeps, GetParam().sleeps);
  // A foreign lock that was not stale stays; ours is removed.
  EXPECT_EQ(std::filesystem::exists(time.lock), !GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(Cases, MigrateLockStaleness,
                         ::testing::Values(StaleCase{31s, true, 0},     // stale: deleted, taken next attempt
                                           StaleCase{30s, false, 19},   // exactly 30 s is not enough
                                           StaleCase{10s, false, 19},   // young: 20 attempts, 19 sleeps
                                           StaleCase{-60s, false, 19})  // in the future: never stale
);

TEST(MigrateLock, NestedAttemptRunsUnlockedWithoutDeadlock) {
  wevi_test::TempDir tmp;
  FakeTime time{.offset = 0s, .lock = tmp / ".migrate.lock"};
  bool inner_ran = false;
  with_migrate_lock(tmp.path(), [&] {
    with_migrate_lock(tmp.path(), [&] { inner_ran = true; }, time.options());
    EXPECT_TRUE(std::filesystem::exists(time.lock));  // the outer lock survives the inner call
  });
  EXPECT_TRUE(inner_ran);
  EXPECT_EQ(time.sleeps, 19);
  EXPECT_FALSE(std::filesystem::exists(time.lock));
}
