#include "proto/private_file/private_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace wevi_proto::private_file {

namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

std::unexpected<OpenFault> refuse(int fd, int err, std::string text) {
  if (fd >= 0) ::close(fd);
  return std::unexpected(OpenFault{err, std::move(text)});
}

// Walks the folder open as `dir_fd` (consumed). Only entries seen without following
// links are changed, by a call that does not follow links either.
void close_folder_to_others(int dir_fd, uid_t uid) noexcept {
  DIR* listing = ::fdopendir(dir_fd);
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st{};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode) || st.st_uid != uid) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      struct stat opened{};
      // The folder opened is the one judged above, not one swapped in since.
      if (::fstat(sub, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev) {
        if ((opened.st_mode & 077) != 0) (void)::fchmod(sub, opened.st_mode & 07700);
        close_folder_to_others(sub, uid);
      } else {
        ::close(sub);
      }
    } else if ((st.st_mode & 077) != 0) {
      (void)::fchmodat(dir_fd, name, st.st_mode & 07700, AT_SYMLINK_NOFOLLOW);
    }
  }
  ::closedir(listing);
}

}  // namespace

std::expected<OpenedFile, OpenFault> open_private_file(const std::filesystem::path& path, int flags) {
  // O_NONBLOCK keeps a FIFO in the file's place from holding the open; it is taken off
  // again once the file is known to be regular.
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      return refuse(-1, err,
                    fmt::format("{} is a symbolic link, which is not followed for a secret or a log; remove the "
                                "link (its target is left as it is)",
                                path.string()));
    }
    return refuse(-1, err, os_error_text(err));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return refuse(fd, err, os_error_text(err));
  }
  if (!S_ISREG(st.st_mode)) return refuse(fd, EPERM, fmt::format("{} is not a regular file; remove it", path.string()));
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return refuse(fd, EPERM,
                  fmt::format("{} is owned by uid {}, not by this user (uid {}); remove it or restore its owner",
                              path.string(), st.st_uid, me));
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 07700);
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return OpenedFile{fd, static_cast<mode_t>(st.st_mode & 07777)};
}

std::optional<std::string> read_to_end(int fd) {
  std::string content;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(chunk, static_cast<std::size_t>(n));
  }
}

void close_tree_to_others(const std::filesystem::path& dir, uid_t uid) noexcept {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_uid != uid) {
    ::close(fd);
    return;
  }
  if ((st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 07700);
  close_folder_to_others(fd, uid);
}

}  // namespace wevi_proto::private_file
