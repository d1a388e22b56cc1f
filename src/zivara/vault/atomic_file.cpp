#include "zivara/vault/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "zivara/vault/os.hpp"

namespace wevi_zivara::vault {

Result<void> atomic_write_bytes(const fs::path& target, ByteView bytes) {
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    if (int err = create_private_dirs(parent); err != 0) {
      return std::unexpected(
          fmt::format("failed to create parent directory {}: {}", parent.string(), system_error_text(err)));
    }
  }
  const fs::path tmp =
      parent / fmt::format(".{}.tmp.{}.{}", utf8_file_name_or(target, "wevi_vault"), ::getpid(), random_u64());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(fmt::format("failed to create temp file {}: {}", tmp.string(), system_error_text(errno)));
  }
  if (std::string failure = write_all_and_sync(fd, bytes); !failure.empty()) {
    ::unlink(tmp.c_str());
    ::close(fd);
    return std::unexpected(fmt::format("failed to write temp file {}: {}", tmp.string(), failure));
  }
  (void)::fchmod(fd, 0600);
  ::close(fd);
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("failed to replace {}: {}", target.string(), system_error_text(err)));
  }
  set_owner_only_perms(target);
  return {};
}

}  // namespace wevi_zivara::vault
