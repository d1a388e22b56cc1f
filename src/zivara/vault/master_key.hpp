#pragma once
// The vault key: 32 bytes per data directory in ".host_pin_master.key", shared by every
// sealed secret of that directory. Written as the raw bytes; read as raw bytes or as 64
// hex digits. Never cached: every call reads the file again.

#include <filesystem>
#include <optional>
#include <string>

#include "zivara/vault/common.hpp"
#include "zivara/vault/key_file.hpp"
#include "zivara/vault/migrate_lock.hpp"

namespace wevi_zivara::vault {

inline constexpr std::string_view kVaultKeyFileName = ".host_pin_master.key";

// The key file's key, or none for any failure. Sets the file to 0600 when a key was found.
std::optional<Key32> try_read_existing_master_key(const std::filesystem::path& key_path);

// Reads the key; creates one (under the migration lock, see create_key_file_once) only when
// the file does not exist. A file that exists but cannot be read, or holds neither form, is
// an error and stays untouched, since replacing it would orphan every sealed secret.
// Creation errors: "failed to create temp file {}: {}", "failed to write temp file {}: {}",
// "failed to replace {}: {}".
Result<Key32> load_or_create_master_key(const std::filesystem::path& data_dir, const MigrateLockOptions& options = {});

// The error text of a vault key file that exists but gives no key.
std::string vault_key_read_failure(const std::filesystem::path& key_path, const KeyFileRead& read);

// A fresh key from the secure random source.
Result<Key32> random_key32();

}  // namespace wevi_zivara::vault
