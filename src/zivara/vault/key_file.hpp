#pragma once
// Files that hold one 32-byte key or seed: reading them without ever mistaking a passing
// failure for a missing file, and creating them so that a key another process created
// meanwhile is never overwritten.

#include <filesystem>
#include <string>

#include "zivara/vault/common.hpp"

namespace wevi_zivara::vault {

enum class KeyFileStatus {
  found,       // `key` holds the key
  missing,     // the file does not exist: the only case in which a caller may create one
  unreadable,  // the file exists but reading it failed; `error` holds the system error text
  damaged,     // the file was read but holds no accepted form
};

struct KeyFileRead {
  KeyFileStatus status = KeyFileStatus::missing;
  Key32 key;
  std::string error;
};

// Accepts content of exactly 32 bytes (the key itself) and, when `accept_hex`, UTF-8 text
// that with surrounding white space removed is hex of either case decoding to 32 bytes.
// Every buffer that held file content is wiped. The file is read as a private file (see
// read_private_file): one owned by another user is `unreadable`.
KeyFileRead read_key_file(const std::filesystem::path& path, bool accept_hex);

// Where a new key file failed: creating the temporary file, writing or syncing it, or
// moving it to its final name.
enum class PublishStage { create, write, finalize };

struct PublishError {
  PublishStage stage;
  std::string error;  // system error text, or "failed to write whole buffer"
};

enum class PublishOutcome {
  published,      // `target` now holds the bytes
  target_exists,  // someone else created `target` first; it was left alone
};

// Writes `bytes` to `tmp` (exclusive create, mode 0600, fsync), then moves it to `target`
// only if `target` does not exist yet (no-replace rename, or a hard link where the file
// system lacks it). The temporary file is emptied and removed on every failure and when
// the target already existed; temporaries of `target` whose writer is gone are removed
// first.
std::expected<PublishOutcome, PublishError> publish_new_file(const std::filesystem::path& tmp,
                                                             const std::filesystem::path& target, ByteView bytes);

}  // namespace wevi_zivara::vault

#include <functional>

#include "zivara/vault/migrate_lock.hpp"

namespace wevi_zivara::vault {

// How one kind of key file is created and how its failures are worded.
struct KeyFileCreation {
  std::filesystem::path data_dir;  // where the migration lock lives
  std::filesystem::path path;      // the key file
  std::filesystem::path tmp;       // temporary name for the new file
  bool accept_hex = true;
  std::function<Result<Key32>()> new_key;                       // the key to write when there still is none
  std::function<std::string(const KeyFileRead&)> read_failure;  // unreadable, damaged
  std::function<std::string(const PublishError&, const std::filesystem::path& tmp)> publish_failure;
};

// The creation half of every key loader, run under the migration lock: read the file again
// (another process may have created it meanwhile) and create it only if it is still
// missing. If the final no-replace move finds a file that appeared in between (the lock
// could not be taken), that file's key is used instead. A file that exists but cannot be
// read or holds no accepted form is an error and is left as it is.
Result<Key32> create_key_file_once(const KeyFileCreation& creation, const MigrateLockOptions& options = {});

}  // namespace wevi_zivara::vault
