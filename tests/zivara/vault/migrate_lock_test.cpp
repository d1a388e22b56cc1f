#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <thread>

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
  const auto result = with_migrate_lock(tmp.path(), [&] {
    content = wevi_test::file_text(lock);
    mode = wevi_test::file_mode(lock);
    return 7;
  });
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 7);
  EXPECT_EQ(content, "pid=" + std::to_string(::getpid()) + "\n");
  EXPECT_EQ(mode, 0600u);
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST(MigrateLock, ReleasedWhenTheOperationFails) {
  wevi_test::TempDir tmp;
  auto result = with_migrate_lock(tmp.path(), [] { return std::expected<int, std::string>(std::unexpected("no")); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "no");
  EXPECT_FALSE(std::filesystem::exists(tmp / ".migrate.lock"));
}

struct StaleCase {
  std::chrono::seconds age;
  bool taken;
  int sleeps;
};

class MigrateLockStaleness : public ::testing::TestWithParam<StaleCase> {};

// The clock stands still beside the foreign lock: a young one stays young for the whole wait.
TEST_P(MigrateLockStaleness, AgeDecides) {
  wevi_test::TempDir tmp;
  FakeTime time{.offset = GetParam().age, .lock = tmp / ".migrate.lock"};
  wevi_test::write_file(time.lock, "pid=1\n");
  bool ran = false;
  bool lock_was_ours = false;
  const auto result = with_migrate_lock(
      tmp.path(),
      [&] {
        ran = true;
        lock_was_ours = wevi_test::file_text(time.lock) == "pid=" + std::to_string(::getpid()) + "\n";
      },
      time.options());
  EXPECT_EQ(result.has_value(), GetParam().taken);
  EXPECT_EQ(ran, GetParam().taken) << "never run without the lock";
  EXPECT_EQ(lock_was_ours, GetParam().taken);
  EXPECT_EQ(time.sleeps, GetParam().sleeps);
  if (!result) {
    EXPECT_EQ(result.error(), "migration lock " + time.lock.string() + " is still held by another holder after 31 s");
  }
  // A foreign lock that was not stale stays; ours is removed.
  EXPECT_EQ(std::filesystem::exists(time.lock), !GetParam().taken);
}

constexpr int kAllSleeps = wevi_zivara::vault::kMigrateLockAttempts - 1;

INSTANTIATE_TEST_SUITE_P(Cases, MigrateLockStaleness,
                         ::testing::Values(StaleCase{31s, true, 0},             // stale: deleted, taken next attempt
                                           StaleCase{30s, false, kAllSleeps},   // exactly 30 s is not enough
                                           StaleCase{10s, false, kAllSleeps},   // young all along: error
                                           StaleCase{-60s, false, kAllSleeps})  // in the future: never stale
);

TEST(MigrateLock, WaitCoversTheStalenessLimit) {
  EXPECT_GE(kAllSleeps * wevi_zivara::vault::kMigrateLockRetryDelay,
            wevi_zivara::vault::kMigrateLockStaleAfter + 900ms);
}

// A clock that the sleep moves on, and a foreign holder that keeps its lock for `hold`
// (forever when empty) and makes its change just before it lets go.
struct ClockedHolder {
  std::filesystem::path lock;
  std::optional<std::chrono::milliseconds> hold;
  std::function<void()> change_before_release;
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  std::chrono::milliseconds elapsed{0};
  MigrateLockOptions options() {
    return MigrateLockOptions{
        .now = [this] { return start + elapsed; },
        .sleep =
            [this](std::chrono::milliseconds d) {
              elapsed += d;
              if (!hold || elapsed < *hold || !std::filesystem::exists(lock)) return;
              change_before_release();
              std::filesystem::remove(lock);
            },
    };
  }
};

TEST(MigrateLock, LiveHolderIsWaitedForAndBothChangesSurvive) {
  wevi_test::TempDir tmp;
  const auto data = tmp / "shared.txt";
  wevi_test::write_file(data, "");
  // The holder read the file when it took the lock and writes what it read plus its change.
  const std::string holder_read = wevi_test::file_text(data);
  ClockedHolder holder{.lock = tmp / ".migrate.lock", .hold = 400ms, .change_before_release = [&] {
                         wevi_test::write_file(data, holder_read + "a");
                       }};
  wevi_test::write_file(holder.lock, "pid=1\n");
  const auto result = with_migrate_lock(
      tmp.path(),
      [&] {
        wevi_test::write_file(data, wevi_test::file_text(data) + "b");
        return holder.elapsed;
      },
      holder.options());
  ASSERT_TRUE(result) << result.error();
  EXPECT_GE(*result, 400ms) << "ran only after the holder let go";
  EXPECT_EQ(wevi_test::file_text(data), "ab") << "neither change is lost";
  EXPECT_FALSE(std::filesystem::exists(holder.lock));
}

TEST(MigrateLock, HolderThatDiedIsBrokenOnceItsLockIsStale) {
  wevi_test::TempDir tmp;
  ClockedHolder holder{.lock = tmp / ".migrate.lock", .hold = std::nullopt, .change_before_release = {}};
  wevi_test::write_file(holder.lock, "pid=1\n");
  holder.start = mtime_of(holder.lock);
  bool ran = false;
  const auto result =
      with_migrate_lock(tmp.path(), [&] { ran = wevi_test::file_text(holder.lock) != "pid=1\n"; }, holder.options());
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(ran) << "ran holding a lock of its own";
  EXPECT_GT(holder.elapsed, 30s);
  EXPECT_LE(holder.elapsed, 30s + 15ms);
}

TEST(MigrateLock, FolderWithoutRoomForALockRunsTheOperationAtOnce) {
  wevi_test::TempDir tmp;
  wevi_test::write_file(tmp / "file", "x");
  FakeTime time{.offset = 0s, .lock = tmp / "file/.migrate.lock"};
  const auto result = with_migrate_lock(tmp / "file", [] { return 5; }, time.options());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, 5);
  EXPECT_EQ(time.sleeps, 0);
}

TEST(MigrateLock, NestedCallRunsAtOnceUnderTheLockItsThreadHolds) {
  wevi_test::TempDir tmp;
  FakeTime time{.offset = 0s, .lock = tmp / ".migrate.lock"};
  bool inner_ran = false;
  const auto outer = with_migrate_lock(tmp.path(), [&] {
    const auto inner = with_migrate_lock(tmp.path(), [&] { inner_ran = true; }, time.options());
    EXPECT_TRUE(inner);
    EXPECT_TRUE(std::filesystem::exists(time.lock));  // the outer lock survives the inner call
  });
  EXPECT_TRUE(outer);
  EXPECT_TRUE(inner_ran);
  EXPECT_EQ(time.sleeps, 0);
  EXPECT_FALSE(std::filesystem::exists(time.lock));
}

TEST(MigrateLock, AnotherThreadOfTheProcessWaitsForTheHolder) {
  wevi_test::TempDir tmp;
  std::atomic<int> sleeps = 0;
  bool other_ran = false;
  std::thread other;
  const auto outer = with_migrate_lock(tmp.path(), [&] {
    other = std::thread([&] {
      const MigrateLockOptions opts{.now = {}, .sleep = [&](std::chrono::milliseconds) {
                                      ++sleeps;
                                      std::this_thread::yield();
                                    }};
      other_ran = with_migrate_lock(tmp.path(), [] {}, opts).has_value();
    });
    // Held until the other thread has waited three times: it is no nested call.
    while (sleeps < 3) std::this_thread::yield();
  });
  other.join();
  EXPECT_TRUE(outer);
  EXPECT_TRUE(other_ran);
  EXPECT_GE(sleeps.load(), 3);
  EXPECT_FALSE(std::filesystem::exists(tmp / ".migrate.lock"));
}
