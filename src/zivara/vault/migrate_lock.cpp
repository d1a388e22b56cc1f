#include "zivara/vault/migrate_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "zivara/vault/os.hpp"

namespace wevi_zivara::vault {

namespace {

// A file's identity: a path may come to name another file once this one is deleted.
struct FileId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> file_at(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

// The lock files this thread holds, so that a nested call finds its own lock rather than
// waiting for itself.
thread_local std::vector<FileId> held_migrate_locks;

bool held_by_this_thread(const fs::path& lock_path) {
  const auto id = file_at(lock_path);
  return id && std::ranges::find(held_migrate_locks, *id) != held_migrate_locks.end();
}

enum class Holder { Gone, Dead, Live };

// Who holds the lock file at `lock_path`. Gone: the file went away (released, or broken by
// another contender). Dead: the file has its content, yet nobody keeps its advisory lock, so
// its holder's process ended; the file is deleted here, while this contender holds that lock
// and with it the only right to break the file. Live: its holder keeps the lock, or the file
// is still empty (its creator is between creating it and taking its lock), or it cannot be
// told; the caller then waits, and the staleness rule still applies.
Holder inspect_holder(const fs::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno == ENOENT ? Holder::Gone : Holder::Live;
  Holder found = Holder::Live;
  struct stat by_fd{};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (::fstat(fd, &by_fd) != 0 || file_at(lock_path) != FileId{by_fd.st_dev, by_fd.st_ino}) {
      found = Holder::Gone;  // released, and perhaps taken anew, since it was opened
    } else if (char c = 0; ::pread(fd, &c, 1, 0) == 1) {
      ::unlink(lock_path.c_str());
      found = Holder::Dead;
    }
  }
  ::close(fd);  // drops the advisory lock, if taken
  return found;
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

MigrateLockGuard::MigrateLockGuard(fs::path path, int fd, dev_t dev, ino_t ino)
    : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {
  held_migrate_locks.push_back({dev_, ino_});
}

MigrateLockGuard::~MigrateLockGuard() {
  if (path_.empty()) return;
  // Deleted before the advisory lock goes with the descriptor: a contender that takes that
  // lock then finds the file gone, never a finished holder's file to break. A file that
  // was broken as stale and made anew by another holder is not this guard's to delete.
  if (file_at(path_) == FileId{dev_, ino_}) ::unlink(path_.c_str());
  ::close(fd_);
  if (auto it = std::ranges::find(held_migrate_locks, FileId{dev_, ino_}); it != held_migrate_locks.end()) {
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
      // The content comes only under the advisory lock, so a file with content whose lock
      // is free is always a dead holder's. A contender that opened the new, empty file
      // keeps its lock only for a moment. Where the lock cannot be taken at all, it cannot
      // be by contenders either, and they judge the file by its age alone.
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      const std::string content = fmt::format("pid={}\n", ::getpid());
      (void)!::write(fd, content.data(), content.size());
      (void)::fchmod(fd, 0600);
      struct stat st{};
      (void)::fstat(fd, &st);
      return MigrateLockGuard(lock_path, fd, st.st_dev, st.st_ino);
    }
    // No lock file can be made in this folder (missing, not a folder, read-only), so no
    // contender can hold one either: the operation runs and meets the same fault itself.
    if (errno != EEXIST && errno != EINTR) return MigrateLockGuard();
    if (inspect_holder(lock_path) != Holder::Live) continue;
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
