#include "zivara/vault_stores/store_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "proto/private_file/private_file.hpp"
#include "zivara/e2ee/secret_at_rest.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault/text.hpp"

namespace wevi_zivara::vault_stores {

namespace fs = std::filesystem;

StoreFile read_store_file(const fs::path& path) {
  auto bytes = vault::read_private_file(path);
  if (!bytes) return {bytes.error().err == ENOENT ? StoreFileState::missing : StoreFileState::unreadable, {}};
  StoreFile file{StoreFileState::read, std::string(bytes->begin(), bytes->end())};
  vault::secure_zero(*bytes);
  return file;
}

fs::path damaged_copy_path(const fs::path& path) {
  fs::path copy = path;
  copy += ".corrupt";
  return copy;
}

void keep_damaged_aside(const fs::path& path, const StoreFile& file) {
  const fs::path copy = damaged_copy_path(path);
  switch (file.state) {
    case StoreFileState::missing:
      return;
    case StoreFileState::read:
      (void)vault::atomic_write_bytes(copy, vault::as_bytes(file.text));
      return;
    case StoreFileState::unreadable:
      // What was moved aside may be a link or another user's file: only our own regular
      // file has its mode changed.
      if (std::rename(path.c_str(), copy.c_str()) == 0)
        if (auto opened = wevi_proto::private_file::open_private_file(copy, O_RDONLY)) {
          vault::set_owner_only_perms(opened->fd);
          ::close(opened->fd);
        }
      return;
  }
}

void load_store_json(const fs::path& path, std::optional<std::span<const std::uint8_t, 32>> key,
                     const std::function<bool(std::string_view json)>& read) {
  const StoreFile file = read_store_file(path);
  bool damaged = file.state == StoreFileState::unreadable;
  if (file.state == StoreFileState::read) {
    const std::string_view text = vault::trim_white_space(file.text);
    if (!text.empty()) {
      std::string opened;
      std::string_view json = text;
      if (text.starts_with(e2ee::kSealedPrefix)) {
        vault::Result<std::string> plain = std::unexpected(std::string("no vault key"));
        if (key) plain = e2ee::open_secret_at_rest(*key, text);
        if (plain) opened = std::move(*plain);
        damaged = !plain;
        json = opened;
      }
      if (!damaged) damaged = !read(json);
      vault::secure_zero(opened);
    }
  }
  if (damaged) keep_damaged_aside(path, file);
}

StoreWriter default_store_writer() {
  return [](const fs::path& target, std::string_view text) { return e2ee::write_atomic_private_text(target, text); };
}

}  // namespace wevi_zivara::vault_stores
