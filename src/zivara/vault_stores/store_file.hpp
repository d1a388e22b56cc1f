#pragma once
// Reading a store's file, and keeping a damaged one for the user.
//
// A store whose file cannot be read, opened or parsed, or loses entries while loading,
// starts from what it could read; the next save replaces the file. So that nothing the
// user saved is wiped without a trace, the damaged file is first kept as
// "<file name>.corrupt" beside it (the latest damaged generation).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zivara/vault/common.hpp"

namespace wevi_zivara::vault_stores {

enum class StoreFileState {
  missing,     // no such file
  read,        // `text` holds the whole content
  unreadable,  // the file exists (or may exist) but reading it failed
};

struct StoreFile {
  StoreFileState state = StoreFileState::missing;
  std::string text;
};

// Read as a private file (vault::read_private_file): one owned by another user is
// `unreadable`, group and other bits on our own are removed.
StoreFile read_store_file(const std::filesystem::path& path);

// "<path>.corrupt".
std::filesystem::path damaged_copy_path(const std::filesystem::path& path);

// A store file that was read is copied to damaged_copy_path (atomically, mode 0600) and
// left in place; one that could not be read is renamed there. Failures are ignored.
void keep_damaged_aside(const std::filesystem::path& path, const StoreFile& file);

// Loads a store whose file holds JSON text, plain or sealed whole at rest ("enc:v1:",
// opened with `key`; without a key a sealed file cannot be opened). `read` gets the JSON
// text of a file that is not blank and answers false when it had to drop entries. A file
// that could not be read, opened or read whole is kept aside as damaged. The opened text
// is wiped once `read` returns.
void load_store_json(const std::filesystem::path& path, std::optional<std::span<const std::uint8_t, 32>> key,
                     const std::function<bool(std::string_view json)>& read);

// How a store replaces its file: target path, whole new text. The default is the private
// atomic text writer; tests pass their own to see or fail the writes.
using StoreWriter = std::function<vault::Result<void>(const std::filesystem::path&, std::string_view)>;
StoreWriter default_store_writer();

}  // namespace wevi_zivara::vault_stores
