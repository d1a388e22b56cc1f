#pragma once
// Pinned host keys: the controller's table of host id -> the Ed25519 public key the host
// signed its first session with (trust on first use). A later session of that host id
// with another key is refused with "HOST_IDENTITY_MISMATCH: ..." until the user removes
// the entry.
//
// Persisted in "pinned_hosts.json" in the data directory: one compact JSON object of
// host id -> 64 lower-case hex digits, sealed as one "enc:v1:" text under the vault key
// (plain JSON when the key could not be loaded or sealing failed; both forms are read).
//
// Until init() has run the store is not loaded: lookups find nothing, checks succeed
// without pinning. After it, every insertion or removal rewrites the file at once, while
// the write lock is held, so two writers never interleave their files. A lock left
// poisoned by a failed writer makes lookups find nothing, removals do nothing and any
// check that needs the table fail: the store never lets a key pass unchecked.
//
// Thread-safe; every member blocks its thread for file I/O when it writes.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zivara/rt/guarded.hpp"
#include "zivara/vault/common.hpp"
#include "zivara/vault/migrate_lock.hpp"
#include "zivara/vault_stores/store_file.hpp"

namespace wevi_zivara::e2ee {

inline constexpr std::string_view kPinnedHostsFileName = "pinned_hosts.json";

class PinnedHostStore {
 public:
  explicit PinnedHostStore(vault_stores::StoreWriter writer = vault_stores::default_store_writer());

  // Loads the vault key (continuing without one when that fails) and the file, and
  // switches pinning on. Members with an empty id or a value that is not 64 bytes long
  // are dropped. A file that cannot be read, opened or parsed, or loses members, is
  // kept as "pinned_hosts.json.corrupt" and the table starts with what was readable.
  // Entries already in memory stay. With a poisoned lock nothing changes.
  void init(const std::filesystem::path& data_dir, const vault::MigrateLockOptions& lock = {});

  // The pinned key of the trimmed host id; none when blank, not loaded or poisoned.
  std::optional<std::string> get(std::string_view host_id) const;
  // Every pinned host id; empty when not loaded or poisoned.
  std::set<std::string> host_ids() const;

  // In order: the trimmed, lower-cased presented key must be 64 hex digits; an expected
  // key (trimmed, lower case, 64 bytes long; other lengths ignored) must equal it; a
  // blank host id succeeds without pinning; not loaded succeeds without pinning; a
  // pinned key must equal it; a new host id is pinned and the file written.
  // Errors (wording fixed, shown to the user):
  //   "HOST_IDENTITY_MISMATCH: 被控端未返回有效的 Ed25519 主机身份公钥"
  //   "HOST_IDENTITY_MISMATCH: 被控设备公钥指纹不匹配（期望 <fp>，实际 <fp>），..."
  //   "HOST_IDENTITY_MISMATCH: 设备 [<id>] 的本机公钥已发生异常变更（原指纹 <fp> -> 现指纹 <fp>），...
  //    [HOST_KEY_CHANGED host=<id> old=<fp> new=<fp>]"
  //   "HOST_IDENTITY_MISMATCH: 被控设备公钥指纹冲突，已阻断连接" (poisoned lock, or another
  //    check pinned a different key between the read and the write half)
  vault::Result<void> verify_or_pin(std::string_view host_id, std::string_view presented_pubkey_hex,
                                    std::optional<std::string_view> expected_pubkey_hex = std::nullopt);

  // Removes the trimmed host id; writes the file only when there was an entry.
  void remove(std::string_view host_id);

 private:
  struct State {
    std::optional<std::filesystem::path> path;  // absent until loaded
    std::map<std::string, std::string> table;
    bool loaded = false;
    std::optional<vault::Key32> vault_key;
  };

  // With the write lock held. Failures are ignored; the table in memory stays.
  void persist_locked(const State& state) const;

  vault_stores::StoreWriter writer_;
  rt::SharedGuarded<State> state_;
};

// The process-wide table, created empty and not loaded on first use.
PinnedHostStore& global_pinned_hosts();

void init_global_pinned_hosts(const std::filesystem::path& data_dir);
std::optional<std::string> get_global_pinned_host_key(std::string_view host_id);
vault::Result<void> verify_or_pin_global_host_key(std::string_view host_id, std::string_view presented_pubkey_hex,
                                                  std::optional<std::string_view> expected_pubkey_hex = std::nullopt);
void remove_global_pinned_host_key(std::string_view host_id);
std::set<std::string> global_pinned_host_ids();

}  // namespace wevi_zivara::e2ee
