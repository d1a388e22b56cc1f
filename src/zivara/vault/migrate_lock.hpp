#pragma once
// The migration lock: the lock file ".migrate.lock" in the data directory keeps the few
// read-modify-write steps on shared files (vault key creation, PIN migration, policy
// updates) from interleaving across processes and threads. It rests on exclusive file
// creation only, so it is not re-entrant: a nested attempt spends its attempts and runs
// unlocked. Blocks the calling thread (up to 19 sleeps of 15 ms).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

namespace wevi_zivara::vault {

// Clock and sleep of the lock, injectable so that tests of the 30 s staleness rule and of
// the 20 attempts run without waiting. Empty members mean the system clock and a real sleep.
struct MigrateLockOptions {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Owns the lock file it created; dropping it deletes the file (failure ignored).
class MigrateLockGuard {
 public:
  explicit MigrateLockGuard(std::filesystem::path path) : path_(std::move(path)) {}
  MigrateLockGuard(MigrateLockGuard&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  MigrateLockGuard& operator=(MigrateLockGuard&&) = delete;
  ~MigrateLockGuard();

 private:
  std::filesystem::path path_;
};

inline constexpr int kMigrateLockAttempts = 20;
inline constexpr std::chrono::milliseconds kMigrateLockRetryDelay{15};
inline constexpr std::chrono::seconds kMigrateLockStaleAfter{30};

// Up to 20 attempts at creating the lock file exclusively (mode 0600, content
// "pid=<pid>\n"). A lock file whose modification time is more than 30 s in the past is
// stale: it is deleted and the next attempt follows without sleeping. Otherwise the
// attempt sleeps 15 ms (not after the last one). None when the lock was not taken.
std::optional<MigrateLockGuard> try_take_migrate_lock(const std::filesystem::path& data_dir,
                                                      const MigrateLockOptions& options = {});

// Runs `op` exactly once, holding the lock if it could be taken, and returns its result.
template <class Op>
auto with_migrate_lock(const std::filesystem::path& data_dir, Op&& op, const MigrateLockOptions& options = {}) {
  std::optional<MigrateLockGuard> guard = try_take_migrate_lock(data_dir, options);
  return std::invoke(std::forward<Op>(op));
}

}  // namespace wevi_zivara::vault
