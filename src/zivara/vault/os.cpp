#include "zivara/vault/os.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "proto/diag/diag.hpp"
#include "proto/dynlib/on_demand.hpp"
#include "proto/private_file/private_file.hpp"
#include "zivara/vault/text.hpp"

namespace wevi_zivara::vault {

namespace {

// OpenSSL frees its state from an exit handler unless told not to, by the first of its
// calls. Threads still running at exit (a command's waiter, a job on the blocking pool)
// would then use freed state, and the random generators those threads hold would be cut
// loose. The process's memory goes back to the system anyway. The program opens
// libcrypto at its first call into it, which this set-up comes before.
[[maybe_unused]] const bool kOpensslKeptUntilExit = [] {
  wevi_proto::dynlib::when_loaded([] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
  return true;
}();

}  // namespace

std::string system_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

// The kernel's generator: a short command that only needs a key, a nonce or a name
// (a sign-in, a PIN saved) would otherwise pay for OpenSSL's random generator, whose
// first use builds its provider's cipher tables, about a millisecond.
bool fill_random(std::span<std::uint8_t> out) noexcept {
  while (!out.empty()) {
    const ssize_t n = ::getrandom(out.data(), out.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  if (!fill_random({reinterpret_cast<std::uint8_t*>(&value), sizeof value})) {
    // A name only has to be unlikely to collide; the exclusive create catches the rest.
    value = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
            static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&value));
  }
  return value;
}

std::string random_uuid_hex() {
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < b.size(); i += 8) {
    const std::uint64_t v = random_u64();
    std::memcpy(b.data() + i, &v, 8);
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return hex_encode(b);
}

std::string random_uuid_hyphenated() {
  const std::string hex = random_uuid_hex();
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

int create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (int err = create_private_dirs(parent); err != 0) return err;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

std::string utf8_file_name_or(const fs::path& target, std::string_view fallback) {
  const std::string name = target.filename().native();
  if (name.empty() || !wevi_proto::unicode::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

std::string write_all_and_sync(int fd, ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error_text(errno);
    }
    if (n == 0) return "failed to write whole buffer";
    done += static_cast<std::size_t>(n);
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return system_error_text(errno);
  }
  return {};
}

void set_owner_only_perms(int fd) noexcept { (void)::fchmod(fd, 0600); }

namespace {

// Reads what is left of an open file; on failure everything read is wiped.
std::expected<Bytes, int> read_rest(int fd, std::size_t size_hint) {
  Bytes out;
  // Reserve the whole size up front so that secret content is never left behind in a
  // buffer freed by growth.
  if (size_hint > 0) out.reserve(size_hint + 1);
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      secure_zero(out);
      secure_zero(chunk.data(), chunk.size());
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
  secure_zero(chunk.data(), chunk.size());
  return out;
}

}  // namespace

std::expected<Bytes, int> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  struct stat st{};
  auto bytes = read_rest(fd, ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  ::close(fd);
  return bytes;
}

std::optional<std::string> read_whole_text(const fs::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

std::expected<Bytes, PrivateReadFault> read_private_file(const fs::path& path) {
  auto opened = wevi_proto::private_file::open_private_file(path, O_RDONLY);
  if (!opened) return std::unexpected(PrivateReadFault{opened.error().err, std::move(opened.error().text)});
  const int fd = opened->fd;
  if ((opened->found_mode & 077) != 0) {
    wevi_proto::diag::record_diag(wevi_proto::diag::DiagLevel::Warn, "vault",
                                  fmt::format("{} was open to group or others (mode {:04o}); removed their permissions",
                                              path.string(), opened->found_mode));
  }
  struct stat st{};
  auto bytes = read_rest(fd, ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  ::close(fd);
  if (!bytes) return std::unexpected(PrivateReadFault{bytes.error(), system_error_text(bytes.error())});
  return std::move(*bytes);
}

int create_locked_temporary(const fs::path& tmp) {
  // A sweep can only remove the file in the moment before the lock; the second round
  // then finds the name free again.
  for (int round = 0;; ++round) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return -errno;
    struct stat st{};
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno != EINTR) {
        const int err = errno;
        ::unlink(tmp.c_str());
        ::close(fd);
        return -err;
      }
    }
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);
    if (round == 3) return -ENOENT;
  }
}

void discard_temporary(int fd, const fs::path& tmp) noexcept {
  (void)::ftruncate(fd, 0);
  ::unlink(tmp.c_str());
  ::close(fd);
}

namespace {

bool is_suffix_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.'; }

// Whether `name` is one of our temporary names, of `base` when that is not empty.
bool is_our_temporary(std::string_view name, std::string_view base) {
  const std::size_t at = name.rfind(".tmp.");
  if (at == std::string_view::npos || at < 2 || name[0] != '.') return false;
  const std::string_view suffix = name.substr(at + 5);
  if (suffix.empty() || !std::all_of(suffix.begin(), suffix.end(), is_suffix_char)) return false;
  if (base.empty()) return true;
  const std::string_view prefix = name.substr(0, at);
  return (prefix.size() == base.size() + 1 && prefix.substr(1) == base) || (base.starts_with('.') && prefix == base);
}

// Removes `name` in `dir_fd` when it is our own regular file and nobody holds its lock.
void remove_if_unlocked(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st{};
  struct stat now{};
  // Under the lock the name can only still be this file: a writer renames it away or a
  // new writer's exclusive create needs the name free.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
    (void)::unlinkat(dir_fd, name, 0);
  }
  ::close(fd);
}

}  // namespace

void remove_stale_temporaries(const fs::path& dir, std::string_view base) noexcept {
  const fs::path where = dir.empty() ? fs::path(".") : dir;
  DIR* d = ::opendir(where.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    if (is_our_temporary(e->d_name, base)) remove_if_unlocked(::dirfd(d), e->d_name);
  }
  ::closedir(d);
}

}  // namespace wevi_zivara::vault
