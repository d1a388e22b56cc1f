#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "zivara/vault/master_key.hpp"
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

// A lock file of another holder: `content` in it and, while `live`, its advisory lock
// kept on a descriptor of its own (a holder alive, as another process would keep it).
class ForeignLock {
 public:
  ForeignLock(const std::filesystem::path& lock, const std::string& content, bool live) : lock_(lock) {
    wevi_test::write_file(lock, content);
    if (!live) return;
    fd_ = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ForeignLock(const ForeignLock&) = delete;
  ForeignLock& operator=(const ForeignLock&) = delete;
  ~ForeignLock() { release(); }
  // As a holder lets go: the file first, then its advisory lock.
  void release() {
    std::error_code ec;
    if (fd_ >= 0) std::filesystem::remove(lock_, ec);
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  std::filesystem::path lock_;
  int fd_ = -1;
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

struct FoundCase {
  const char* name;
  std::string content;  // of the lock file found
  bool live;            // its holder keeps the advisory lock
  std::chrono::seconds age;
  bool taken;
  int sleeps;
  friend void PrintTo(const FoundCase& c, std::ostream* os) { *os << c.name; }
};

class MigrateLockFound : public ::testing::TestWithParam<FoundCase> {};

constexpr int kAllSleeps = wevi_zivara::vault::kMigrateLockAttempts - 1;

// The clock stands still beside the foreign lock: a young one stays young for the whole wait.
TEST_P(MigrateLockFound, HolderAndAgeDecide) {
  const auto& c = GetParam();
  wevi_test::TempDir tmp;
  FakeTime time{.offset = c.age, .lock = tmp / ".migrate.lock"};
  ForeignLock foreign(time.lock, c.content, c.live);
  bool ran = false;
  bool lock_was_ours = false;
  const auto result = with_migrate_lock(
      tmp.path(),
      [&] {
        ran = true;
        lock_was_ours = wevi_test::file_text(time.lock) == "pid=" + std::to_string(::getpid()) + "\n";
      },
      time.options());
  EXPECT_EQ(result.has_value(), c.taken);
  EXPECT_EQ(ran, c.taken) << "never run without the lock";
  EXPECT_EQ(lock_was_ours, c.taken);
  EXPECT_EQ(time.sleeps, c.sleeps);
  if (!result) {
    EXPECT_EQ(result.error(), "migration lock " + time.lock.string() + " is still held by another holder after 31 s");
  }
  // A foreign lock that was neither stale nor left by a dead holder stays; ours is removed.
  EXPECT_EQ(std::filesystem::exists(time.lock), !c.taken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MigrateLockFound,
    ::testing::Values(FoundCase{"live_stale", "pid=1\n", true, 31s, true, 0},  // deleted, taken next attempt
                      FoundCase{"live_exactly_30s", "pid=1\n", true, 30s, false, kAllSleeps},  // not stale yet
                      FoundCase{"live_young", "pid=1\n", true, 10s, false, kAllSleeps},        // young all along: error
                      FoundCase{"live_future", "pid=1\n", true, -60s, false, kAllSleeps},  // in the future: never stale
                      FoundCase{"dead_young", "pid=1\n", false, 0s, true, 0},  // its holder is gone: at once
                      FoundCase{"dead_future", "pid=1\n", false, -60s, true, 0},
                      FoundCase{"dead_stale", "pid=1\n", false, 31s, true, 0},
                      // Empty: its creator has yet to take its lock; only age breaks it.
                      FoundCase{"being_made_young", "", false, 10s, false, kAllSleeps},
                      FoundCase{"being_made_stale", "", false, 31s, true, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MigrateLock, WaitCoversTheStalenessLimit) {
  EXPECT_GE(kAllSleeps * wevi_zivara::vault::kMigrateLockRetryDelay,
            wevi_zivara::vault::kMigrateLockStaleAfter + 900ms);
}

// A clock that the sleep moves on, and a live foreign holder that keeps its lock for `hold`
// (forever when empty) and makes its change just before it lets go.
struct ClockedHolder {
  std::filesystem::path lock;
  std::optional<std::chrono::milliseconds> hold;
  std::function<void()> change_before_release;
  std::chrono::system_clock::time_point start = std::chrono::system_clock::now();
  std::chrono::milliseconds elapsed{0};
  std::optional<ForeignLock> held{};
  void take() { held.emplace(lock, "pid=1\n", true); }
  MigrateLockOptions options() {
    return MigrateLockOptions{
        .now = [this] { return start + elapsed; },
        .sleep =
            [this](std::chrono::milliseconds d) {
              elapsed += d;
              if (!hold || elapsed < *hold || !held) return;
              change_before_release();
              held.reset();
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
  holder.take();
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

TEST(MigrateLock, HolderThatHangsIsBrokenOnceItsLockIsStale) {
  wevi_test::TempDir tmp;
  ClockedHolder holder{.lock = tmp / ".migrate.lock", .hold = std::nullopt, .change_before_release = {}};
  holder.take();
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

namespace {

void append(const std::filesystem::path& p, std::string_view text) {
  wevi_test::write_file(p, wevi_test::file_text(p) + std::string(text));
}

// A child process that takes the lock, makes the first half of its change to `data` and
// stops there, never letting go, until it is killed.
struct StuckHolder {
  pid_t pid = -1;
  explicit StuckHolder(const std::filesystem::path& dir, const std::filesystem::path& data) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      (void)with_migrate_lock(dir, [&] {
        append(data, "holder:first-half\n");
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
      });
      ::_exit(1);
    }
    ::close(ready[1]);
    char c = 0;
    if (pid < 0 || ::read(ready[0], &c, 1) != 1) pid = -1;
    ::close(ready[0]);
  }
  void kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~StuckHolder() { kill(); }
};

}  // namespace

// While the holder lives, a contender waits; once it is killed, the next attempt takes the
// lock, and the contender's change comes after the holder's half, never inside it.
TEST(MigrateLock, HolderKilledMidChangeIsTakenAtTheNextAttempt) {
  wevi_test::TempDir tmp;
  const auto data = tmp / "shared.txt";
  wevi_test::write_file(data, "");
  StuckHolder holder(tmp.path(), data);
  ASSERT_GT(holder.pid, 0);
  int sleeps = 0;
  bool killed = false;
  const MigrateLockOptions opts{.now = {}, .sleep = [&](std::chrono::milliseconds) {
                                  if (++sleeps == 3) {
                                    holder.kill();
                                    killed = true;
                                  }
                                }};
  bool ran_after_the_death = false;
  const auto result = with_migrate_lock(
      tmp.path(),
      [&] {
        ran_after_the_death = killed;
        append(data, "contender\n");
      },
      opts);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(ran_after_the_death) << "ran while the holder lived";
  EXPECT_EQ(sleeps, 3) << "waited on after the holder died";
  EXPECT_EQ(wevi_test::file_text(data), "holder:first-half\ncontender\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / ".migrate.lock"));
}

// The next start after a holder was killed loads (here: creates the vault key, under the
// lock) with the system clock and real sleeps well inside the 30 s a stale lock takes.
TEST(MigrateLock, LoadAfterAKilledHolderDoesNotWaitForStaleness) {
  wevi_test::TempDir tmp;
  const auto data = tmp / "shared.txt";
  {
    StuckHolder holder(tmp.path(), data);
    ASSERT_GT(holder.pid, 0);
  }
  ASSERT_TRUE(std::filesystem::exists(tmp / ".migrate.lock")) << "the killed holder's lock file stays";
  const auto began = std::chrono::steady_clock::now();
  const auto key = wevi_zivara::vault::load_or_create_master_key(tmp.path());
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(key) << key.error();
  EXPECT_LT(took, 10s) << "a dead holder's lock is taken at once";
  const auto again = wevi_zivara::vault::load_or_create_master_key(tmp.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->span().size(), key->span().size());
  EXPECT_TRUE(std::ranges::equal(again->span(), key->span()));
  EXPECT_FALSE(std::filesystem::exists(tmp / ".migrate.lock"));
}
