/*
 * Reads 32-byte key files and creates them without replacing one that is already there. Reading
 * sorts the outcome into a status, and creation goes ahead only on the missing one. To create, the
 * code reads again under the migration lock, asks the caller's callback for a key, writes it to a
 * temporary and moves that to the final name. If the move finds the name taken, the key in the
 * existing file is returned in place of the new one.
 */
#include "zivara/vault/key_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "zivara/vault/os.hpp"
#include "zivara/vault/text.hpp"

namespace wevi_zivara::vault {

KeyFileRead read_key_file(const fs::path& path, bool accept_hex) {
  KeyFileRead result;
  auto content = read_private_file(path);
  if (!content) {
    if (content.error().err == ENOENT) {
      result.status = KeyFileStatus::missing;
    } else {
      result.status = KeyFileStatus::unreadable;
      result.error = std::move(content.error().text);
    }
    return result;
  }
  Bytes& bytes = *content;
  // The verdict until a form below fits: 31 raw bytes, or 64 characters that are not hex, leave
  // with this status.
  result.status = KeyFileStatus::damaged;
  // Length decides before content does, so a file of 32 hex characters is taken as the raw key and
  // never decoded to 16 bytes.
  if (bytes.size() == Key32::size()) {
    std::copy(bytes.begin(), bytes.end(), result.key.data());
    result.status = KeyFileStatus::found;
  } else if (accept_hex) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (wevi_proto::unicode::is_valid_utf8(text)) {
      if (auto decoded = hex_decode(text); decoded) {
        // Valid hex of another length, say 62 digits giving 31 bytes, stays damaged, and its
        // decoded bytes are wiped all the same.
        if (decoded->size() == Key32::size()) {
          std::copy(decoded->begin(), decoded->end(), result.key.data());
          result.status = KeyFileStatus::found;
        }
        secure_zero(*decoded);
      }
    }
  }
  secure_zero(bytes);
  return result;
}

namespace {

// Moves tmp to target unless target exists. Returns 0, EEXIST, or another errno.
int rename_no_replace(const fs::path& tmp, const fs::path& target) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // These three mean that the flag or the call is not supported here. Any other error, EEXIST
  // included, is the final answer and must not reach the fallbacks.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // No no-replace rename on this file system: a hard link refuses an existing name too.
  if (::link(tmp.c_str(), target.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return 0;
  }
  err = errno;
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP) return err;
  // Neither is available: check and rename, which is what the migration lock protects.
  struct stat st{};
  // lstat does not follow links, so even a dangling symbolic link at the target counts as
  // existing.
  if (::lstat(target.c_str(), &st) == 0) return EEXIST;
  return std::rename(tmp.c_str(), target.c_str()) == 0 ? 0 : errno;
}

}  // namespace

std::expected<PublishOutcome, PublishError> publish_new_file(const fs::path& tmp, const fs::path& target,
                                                             ByteView bytes) {
  remove_stale_temporaries(tmp.parent_path(), target.filename().native());
  const int fd = create_locked_temporary(tmp);
  if (fd < 0) return std::unexpected(PublishError{PublishStage::create, system_error_text(-fd)});
  if (std::string failure = write_all_and_sync(fd, bytes); !failure.empty()) {
    discard_temporary(fd, tmp);
    return std::unexpected(PublishError{PublishStage::write, std::move(failure)});
  }
  // Locked until it has its final name, so that a sweep leaves it alone.
  const int err = rename_no_replace(tmp, target);
  if (err == 0) {
    ::close(fd);
    return PublishOutcome::published;
  }
  discard_temporary(fd, tmp);
  // An outcome rather than an error, so that the caller can go on to read the file that won.
  if (err == EEXIST) return PublishOutcome::target_exists;
  return std::unexpected(PublishError{PublishStage::finalize, system_error_text(err)});
}

}  // namespace wevi_zivara::vault

namespace wevi_zivara::vault {

namespace {

Result<Key32> existing_or_error(const KeyFileCreation& creation, KeyFileRead read) {
  if (read.status == KeyFileStatus::found) return std::move(read.key);
  return std::unexpected(creation.read_failure(read));
}

}  // namespace

Result<Key32> create_key_file_once(const KeyFileCreation& creation, const MigrateLockOptions& options) {
  return with_migrate_lock(
      creation.data_dir,
      [&]() -> Result<Key32> {
        KeyFileRead again = read_key_file(creation.path, creation.accept_hex);
        // Only a file that is still missing may be created. A key found now is returned, while an
        // unreadable or damaged file becomes the caller's error text.
        if (again.status != KeyFileStatus::missing) return existing_or_error(creation, std::move(again));
        Result<Key32> key = creation.new_key();
        if (!key) return key;
        auto published = publish_new_file(creation.tmp, creation.path, key->span());
        if (!published) return std::unexpected(creation.publish_failure(published.error(), creation.tmp));
        if (*published == PublishOutcome::published) return key;
        return existing_or_error(creation, read_key_file(creation.path, creation.accept_hex));
      },
      options);
}

}  // namespace wevi_zivara::vault
