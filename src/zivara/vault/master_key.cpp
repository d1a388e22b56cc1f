/*
 * Loads the vault key of a data directory, or makes one on first use. The usual path is a single
 * read without the migration lock. Only a missing file leads on to create_key_file_once, which
 * gets the paths, the key source and the error wording from here and repeats the read under the
 * lock.
 */
#include "zivara/vault/master_key.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "zivara/vault/os.hpp"

namespace wevi_zivara::vault {

std::optional<Key32> try_read_existing_master_key(const fs::path& key_path) {
  KeyFileRead read = read_key_file(key_path, true);
  // Missing, unreadable and damaged all look the same to the caller, so an empty result does not
  // mean that a key may be created.
  if (read.status != KeyFileStatus::found) return std::nullopt;
  return std::move(read.key);
}

std::string vault_key_read_failure(const fs::path& key_path, const KeyFileRead& read) {
  if (read.status == KeyFileStatus::unreadable) {
    return fmt::format("failed to read vault key {}: {}", key_path.string(), read.error);
  }
  return fmt::format("vault key file {} holds neither 32 raw bytes nor 64 hex digits; refusing to replace it",
                     key_path.string());
}

Result<Key32> random_key32() {
  Key32 key;
  // Key32 starts as zeros, so a failed fill must end in an error and never hand the array on as a
  // key.
  if (!fill_random(key.mutable_span())) return std::unexpected(std::string("secure random source failed"));
  return key;
}

Result<Key32> load_or_create_master_key(const fs::path& data_dir, const MigrateLockOptions& options) {
  (void)create_private_dirs(data_dir);
  const fs::path key_path = data_dir / kVaultKeyFileName;
  KeyFileRead read = read_key_file(key_path, true);
  // Reading it removed group and other permissions from the file opened.
  if (read.status == KeyFileStatus::found) return std::move(read.key);
  if (read.status != KeyFileStatus::missing) return std::unexpected(vault_key_read_failure(key_path, read));

  // The callbacks hold key_path by reference, which works because the creation below finishes
  // before this function returns.
  const KeyFileCreation creation{
      .data_dir = data_dir,
      .path = key_path,
      .tmp = data_dir / fmt::format(".{}.tmp.{}.{}", kVaultKeyFileName, ::getpid(), random_u64()),
      .accept_hex = true,
      .new_key = random_key32,
      .read_failure = [&](const KeyFileRead& r) { return vault_key_read_failure(key_path, r); },
      .publish_failure =
          [&](const PublishError& e, const fs::path& tmp) {
            switch (e.stage) {
              case PublishStage::create:
                return fmt::format("failed to create temp file {}: {}", tmp.string(), e.error);
              case PublishStage::write:
                return fmt::format("failed to write temp file {}: {}", tmp.string(), e.error);
              case PublishStage::finalize:
                // Leaves the switch for the shared return below, which names the key file instead
                // of the temporary.
                break;
            }
            return fmt::format("failed to replace {}: {}", key_path.string(), e.error);
          },
  };
  // The key file is created 0600 (or, when another process won the race, read as above).
  return create_key_file_once(creation, options);
}

}  // namespace wevi_zivara::vault
