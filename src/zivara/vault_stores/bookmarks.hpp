#pragma once
// Saved host bookmarks: the hosts a controller's user connected to, kept as a JSON array
// in "hosts.json" in the data directory (two-space indentation, written whole by
// atomic_write_bytes, mode 0600). Each bookmark's security PIN is plain text in memory
// and a sealed "enc:v1:" text in the file; legacy plain PINs found while loading are
// sealed by rewriting the file once, under the migration lock. The list keeps its
// caller's order. Load and save block their thread for file I/O and, when a migration or
// a key creation is due, for the migration lock; callers serialise their own changes.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "proto/json/decl.hpp"
#include "zivara/vault/migrate_lock.hpp"

namespace wevi_zivara::vault {

inline constexpr std::string_view kSavedHostsFileName = "hosts.json";

// JSON keys in declaration order; the two optional keys are left out when absent. Read
// from an object (unknown keys skipped) or an array of the values in this order with at
// least the first three. The debug form never shows the PIN.
struct SavedHostBookmark {
  std::string host_id;
  std::string host_name;
  std::string addr;
  std::optional<std::string> security_pin{};
  std::optional<std::string> host_identity_pubkey_hex{};
  friend bool operator==(const SavedHostBookmark&, const SavedHostBookmark&) = default;
};

bool json_read(::wevi_proto::json::Reader& r, SavedHostBookmark& v);
void json_write(::wevi_proto::json::Writer& w, const SavedHostBookmark& v);
void json_value(::nlohmann::json& out, const SavedHostBookmark& v);
void json_debug(std::string& out, const SavedHostBookmark& v);

// The bookmarks with plain PINs; never fails. A missing file gives an empty list. A
// bookmark that does not read is dropped and the others kept; a file that is not a JSON
// array, or cannot be read, gives an empty list. A PIN that cannot be opened (another
// vault key, damaged text) is dropped with the warning diagnostic "failed to decrypt
// saved host PIN; clearing unreadable entry" (fields host_id, error). Whenever anything
// was dropped the file is kept as "hosts.json.corrupt" before the list is ever written
// again.
std::vector<SavedHostBookmark> load_saved_host_bookmarks(const std::filesystem::path& data_dir,
                                                         const MigrateLockOptions& lock = {});

// Writes the list with every PIN trimmed and sealed (a blank PIN, or one that cannot be
// sealed, is left out: a PIN is never written in plain text). The caller's list is not
// changed. Failures are not reported; a failed write leaves the previous file.
void save_saved_host_bookmarks(const std::filesystem::path& data_dir, const std::vector<SavedHostBookmark>& bookmarks,
                               const MigrateLockOptions& lock = {});

}  // namespace wevi_zivara::vault
