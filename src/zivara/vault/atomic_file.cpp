/*
 * Runs as one straight line: parent folder, sweep of leftovers, locked temporary, write and sync,
 * mode, rename. A step that fails ends the call with an error text naming the path concerned, and
 * once the temporary exists, failed writes and renames discard it first.
 */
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
  // A bare name such as "a.bin" has an empty parent, so no folder is created and the temporary
  // lands in the current directory.
  if (!parent.empty()) {
    if (int err = create_private_dirs(parent); err != 0) {
      return std::unexpected(
          fmt::format("failed to create parent directory {}: {}", parent.string(), system_error_text(err)));
    }
  }
  const std::string base = utf8_file_name_or(target, "wevi_vault");
  remove_stale_temporaries(parent, base);
  const fs::path tmp = parent / fmt::format(".{}.tmp.{}.{}", base, ::getpid(), random_u64());
  const int fd = create_locked_temporary(tmp);
  if (fd < 0) {
    return std::unexpected(fmt::format("failed to create temp file {}: {}", tmp.string(), system_error_text(-fd)));
  }
  if (std::string failure = write_all_and_sync(fd, bytes); !failure.empty()) {
    discard_temporary(fd, tmp);
    return std::unexpected(fmt::format("failed to write temp file {}: {}", tmp.string(), failure));
  }
  set_owner_only_perms(fd);
  // The lock is held until the rename, so a sweep never takes the file from under us.
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, because the system calls made while discarding the temporary may overwrite
    // errno.
    const int err = errno;
    discard_temporary(fd, tmp);
    return std::unexpected(fmt::format("failed to replace {}: {}", target.string(), system_error_text(err)));
  }
  ::close(fd);
  return {};
}

}  // namespace wevi_zivara::vault
