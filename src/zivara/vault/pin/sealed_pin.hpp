#pragma once
// Security PINs at rest: sealed under the data directory's vault key as "enc:v1:" texts.
// A stored PIN without the prefix is a legacy plain PIN that the caller should store again
// in sealed form. The key is read from its file on every call, never cached.

#include <filesystem>
#include <string>
#include <string_view>

#include "zivara/vault/common.hpp"
#include "zivara/vault/migrate_lock.hpp"

namespace wevi_zivara::vault {

// The text to store: empty for a blank PIN (no key is loaded), the trimmed PIN unchanged
// when it already is sealed, else the trimmed PIN sealed. Errors are those of
// load_or_create_master_key and of sealing.
Result<std::string> seal_pin(const std::filesystem::path& data_dir, std::string_view pin,
                             const MigrateLockOptions& lock = {});

struct OpenedPin {
  std::string pin;
  bool legacy = false;  // a plain stored PIN: store it again through seal_pin
};

// Empty for a blank value; a value without the prefix is returned trimmed as legacy
// without touching the key file; a sealed value is opened with the vault key.
Result<OpenedPin> open_pin(const std::filesystem::path& data_dir, std::string_view stored,
                           const MigrateLockOptions& lock = {});

}  // namespace wevi_zivara::vault
