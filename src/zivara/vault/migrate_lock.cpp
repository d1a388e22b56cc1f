#include "zivara/vault/migrate_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "zivara/vault/os.hpp"

namespace wevi_zivara::vault {

MigrateLockGuard::~MigrateLockGuard() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

namespace {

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

std::optional<MigrateLockGuard> try_take_migrate_lock(const fs::path& data_dir, const MigrateLockOptions& options) {
  (void)create_private_dirs(data_dir);
  const fs::path lock_path = data_dir / ".migrate.lock";
  for (int attempt = 1; attempt <= kMigrateLockAttempts; ++attempt) {
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string content = fmt::format("pid={}\n", ::getpid());
      (void)!::write(fd, content.data(), content.size());
      (void)::fchmod(fd, 0600);
      ::close(fd);
      return MigrateLockGuard(lock_path);
    }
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
  return std::nullopt;
}

}  // namespace wevi_zivara::vault
