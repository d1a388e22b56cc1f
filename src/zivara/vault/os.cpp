#include "zivara/vault/os.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <openssl/rand.h>

#include "zivara/vault/text.hpp"

namespace wevi_zivara::vault {

std::string system_error_text(int err) {
  return fmt::format("{} (os error {})", std::system_category().message(err), err);
}

bool fill_random(std::span<std::uint8_t> out) noexcept {
  return out.empty() || RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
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

std::expected<Bytes, int> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  Bytes out;
  // Reserve the whole size up front so that secret content is never left behind in a
  // buffer freed by growth.
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  std::array<std::uint8_t, 4096> chunk{};
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      secure_zero(out);
      secure_zero(chunk.data(), chunk.size());
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + n);
  }
  ::close(fd);
  secure_zero(chunk.data(), chunk.size());
  return out;
}

void set_owner_only_perms(const fs::path& path) noexcept { (void)::chmod(path.c_str(), 0600); }

}  // namespace wevi_zivara::vault
