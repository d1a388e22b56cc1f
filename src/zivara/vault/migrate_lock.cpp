#include "zivara/vault/migrate_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zivara/vault/os.hpp"

namespace wevi_zivara::vault {

namespace {

struct HeldLockFile {
  dev_t dev;
  ino_t ino;
  bool operator==(const HeldLockFile&) const = default;
};

// The lock files this thread holds, by identity, so that a nested call finds its own lock
// rather than waiting for itself.
thread_local std::vector<HeldLockFile> held_migrate_locks;

bool held_by_this_thread(const fs::path& lock_path) {
  struct stat st{};
  if (::stat(lock_path.c_str(), &st) != 0) return false;
  return std::ranges::find(held_migrate_locks, HeldLockFile{st.st_dev, st.st_ino}) != held_migrate_locks.end();
}

bool is_stale(const fs::path& lock_path, std::chrono::system_clock::time_point now) {
  struct stat st{};
  if (::stat(lock_path.c_str(), &st) != 0) return false;
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // A modification time in the future has not elapsed at all.
  return now > modified && now - modified > kMigrateLockStaleAfter;
}

}  // namespace

MigrateLockGuard::MigrateLockGuard(fs::path path, dev_t dev, ino_t ino) : path_(std::move(path)), dev_(dev), ino_(ino) {
  held_migrate_locks.push_back({dev_, ino_});
}

MigrateLockGuard::~MigrateLockGuard() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
  if (auto it = std::ranges::find(held_migrate_locks, HeldLockFile{dev_, ino_}); it != held_migrate_locks.end()) {
    held_migrate_locks.erase(it);
  }
}

Result<MigrateLockGuard> try_take_migrate_lock(const fs::path& data_dir, const MigrateLockOptions& options) {
  (void)create_private_dirs(data_dir);
  const fs::path lock_path = data_dir / ".migrate.lock";
  if (held_by_this_thread(lock_path)) return MigrateLockGuard();
  for (int attempt = 1; attempt <= kMigrateLockAttempts; ++attempt) {
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string content = fmt::format("pid={}\n", ::getpid());
      (void)!::write(fd, content.data(), content.size());
      (void)::fchmod(fd, 0600);
      struct stat st{};
      (void)::fstat(fd, &st);
      ::close(fd);
      return MigrateLockGuard(lock_path, st.st_dev, st.st_ino);
    }
    // No lock file can be made in this folder (missing, not a folder, read-only), so no
    // contender can hold one either: the operation runs and meets the same fault itself.
    if (errno != EEXIST && errno != EINTR) return MigrateLockGuard();
    const auto now = options.now ? options.now() : std::chrono::system_clock::now();
    if (is_stale(lock_path, now)) {
      ::unlink(lock_path.c_str());
      continue;
    }
    if (attempt < kMigrateLockAttempts) {
      if (options.sleep) {
        options.sleep(kMigrateLockRetryDelay);
      } else {
        std::this_thread::sleep_for(kMigrateLockRetryDelay);
      }
    }
  }
  return std::unexpected(fmt::format("migration lock {} is still held by another holder after {} s", lock_path.string(),
                                     kMigrateLockWaitLimit.count()));
}

}  // namespace wevi_zivara::vault
