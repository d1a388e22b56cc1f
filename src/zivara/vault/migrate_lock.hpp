#pragma once
// The migration lock: the lock file ".migrate.lock" in the data directory keeps the few
// read-modify-write steps on shared files (vault key creation, PIN migration, policy
// updates) from interleaving across processes and threads. It rests on exclusive file
// creation, and the holder keeps an advisory lock (flock) on the file it created, which the
// kernel drops when the holder's process ends however it ends: a contender that can take
// that lock on a file already written has found the file of a dead holder and breaks it at
// once. A contender waits while a live holder keeps the lock, and never runs the operation
// unlocked: that would let it overwrite the holder's change. A nested call on the thread
// that already holds the lock of the same data directory runs at once under it.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "zivara/vault/common.hpp"

namespace wevi_zivara::vault {

// Clock and sleep of the lock, injectable so that tests of the 30 s staleness rule and of
// the waiting run without waiting. Empty members mean the system clock and a real sleep.
struct MigrateLockOptions {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Owns the lock file it created and the descriptor that keeps its advisory lock; dropping
// it deletes the file while it is still this guard's (failure ignored), then closes the
// descriptor. A guard of a nested call owns nothing. Dropped on the thread that took it.
class MigrateLockGuard {
 public:
  MigrateLockGuard() = default;
  MigrateLockGuard(std::filesystem::path path, int fd, dev_t dev, ino_t ino);
  MigrateLockGuard(MigrateLockGuard&& other) noexcept
      : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)), dev_(other.dev_), ino_(other.ino_) {}
  MigrateLockGuard& operator=(MigrateLockGuard&&) = delete;
  ~MigrateLockGuard();

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

inline constexpr std::chrono::milliseconds kMigrateLockRetryDelay{15};
inline constexpr std::chrono::seconds kMigrateLockStaleAfter{30};
// How long a contender waits for a live holder: one second past the staleness limit, so a
// holder that hangs is always found stale, broken and taken within the wait. Only a lock
// that stays young all along (its time in the future, or renewed) ends in an error.
inline constexpr std::chrono::seconds kMigrateLockWaitLimit = kMigrateLockStaleAfter + std::chrono::seconds(1);
// Attempts 15 ms apart that cover the wait (2067: 2066 sleeps, at least 30.99 s).
inline constexpr int kMigrateLockAttempts = static_cast<int>(kMigrateLockWaitLimit / kMigrateLockRetryDelay) + 1;

// Up to kMigrateLockAttempts attempts at creating the lock file exclusively (mode 0600,
// content "pid=<pid>\n", written under the file's advisory lock). A lock file that nobody
// holds the advisory lock of but that has its content was left by a holder that died: it is
// deleted and the next attempt follows without sleeping. So is one whose modification time
// is more than 30 s in the past (stale: its holder hangs). Otherwise the attempt sleeps
// 15 ms (not after the last one). A creation that fails other than by the file existing
// ends at once with a guard that owns nothing: nobody can hold a lock in that folder, and
// the operation meets the fault itself. The error is a lock held all along.
Result<MigrateLockGuard> try_take_migrate_lock(const std::filesystem::path& data_dir,
                                               const MigrateLockOptions& options = {});

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};
}  // namespace detail

// Runs `op` exactly once while holding the lock and returns its result; when the lock
// cannot be taken, `op` does not run and the result is the lock's error. An `op` that
// returns a Result keeps its type; any other return type R (void included) becomes Result<R>.
template <class Op>
[[nodiscard]] auto with_migrate_lock(const std::filesystem::path& data_dir, Op&& op,
                                     const MigrateLockOptions& options = {}) {
  using R = std::invoke_result_t<Op>;
  using Out = std::conditional_t<detail::IsResult<R>::value, R, Result<R>>;
  Result<MigrateLockGuard> guard = try_take_migrate_lock(data_dir, options);
  if (!guard) return Out(std::unexpected(std::move(guard.error())));
  if constexpr (std::is_void_v<R>) {
    std::invoke(std::forward<Op>(op));
    return Out{};
  } else {
    return Out(std::invoke(std::forward<Op>(op)));
  }
}

}  // namespace wevi_zivara::vault
