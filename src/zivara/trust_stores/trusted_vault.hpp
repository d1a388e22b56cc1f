#pragma once
// The host's trusted controller vault: controllers its user chose to trust, identified by
// their Ed25519 public key, so that they can connect again without PIN, token or approval.
//
// Entries live 90 days from their last use (dead once now reaches "expires_at_ms"), at
// most 64 are kept (enrolling a 65th evicts the least recently used), and the list is
// persisted as one sealed "enc:v1:" text of its compact JSON array in
// "trusted_controllers.json" (plain JSON is read too). A touch by a successful check is
// written at most once per 60 s; every other change is written at once, while the mutex
// is held, so the file always holds a state that was current at some moment.
//
// Times are the caller's, in milliseconds since the Unix epoch. All members are
// thread-safe and block their thread for file I/O when they write. A mutex left poisoned
// by a failed holder makes the vault answer as if empty and unchangeable: empty lists,
// none, false, 0. Write failures are silent.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/target/trust_records.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/vault/common.hpp"
#include "zivara/vault/migrate_lock.hpp"
#include "zivara/vault_stores/store_file.hpp"

namespace wevi_zivara::e2ee {

using wevi_proto::default_trusted_controller_scopes;
using wevi_proto::TrustedControllerEntry;

inline constexpr std::string_view kTrustedControllersFileName = "trusted_controllers.json";
inline constexpr std::uint64_t kTrustedControllerLifetimeMs = 7'776'000'000;  // 90 days
inline constexpr std::size_t kMaxTrustedControllers = 64;
inline constexpr std::uint64_t kTrustedTouchPersistIntervalMs = 60'000;
inline constexpr std::string_view kDefaultControllerDisplayName = "Wevi Controller";

struct TrustedVaultInner {
  std::vector<TrustedControllerEntry> entries;  // stored order
  std::uint64_t last_persist_ms = 0;            // 0 after loading
};

struct TrustedVaultOptions {
  vault::MigrateLockOptions lock{};
  vault_stores::StoreWriter writer = vault_stores::default_store_writer();
};

class TrustedControllerVault {
 public:
  // Loads the vault key (its failure is this call's failure) and the file. Entries
  // that do not read as a whole entry are dropped and the others kept; a file that
  // cannot be read, opened or parsed gives an empty list. In both cases the file is
  // kept as "trusted_controllers.json.corrupt" before anything replaces it. Expired
  // entries stay until the next list, check or enrolment.
  static vault::Result<TrustedControllerVault> load_or_create(const std::filesystem::path& data_dir,
                                                              TrustedVaultOptions options = {});

  // An empty vault that never touches the disk (random key), for a host that could
  // not load its vault.
  static TrustedControllerVault in_memory();

  // Drops expired entries (writing if any were dropped) and returns copies of the live
  // ones, most recently used first (equal times in stored order).
  std::vector<TrustedControllerEntry> list_active(std::uint64_t now_ms);

  // The live entry with this key (trimmed, ASCII lower case, 64 hex digits), after
  // moving its last use to now and its expiry 90 days later (saturating). The
  // controller id is not consulted.
  std::optional<TrustedControllerEntry> verify_and_touch(std::string_view pubkey_hex, std::uint64_t now_ms);

  // Adds or updates the entry of this key; none when the key is not 64 hex digits of a
  // valid Ed25519 point. Display name trimmed and cut to 64 characters ("Wevi
  // Controller" when blank); platform trimmed, ASCII lower case; an empty scope list
  // means the default scopes. An update keeps creation time and fingerprint, and the
  // old controller id when the new one is blank.
  std::optional<TrustedControllerEntry> enroll(std::string_view controller_id, std::string_view pubkey_hex,
                                               std::string_view display_name, std::string_view platform,
                                               std::vector<std::string> allowed_scopes, std::uint64_t now_ms);

  // Removes every entry whose key or controller id (ASCII lower case) equals the trimmed,
  // lower-cased text; the keys (lower case) of the entries removed, in stored order.
  std::vector<std::string> revoke(std::string_view controller_id_or_pubkey, std::uint64_t now_ms);

  // Empties the vault; the keys (lower case) of the entries removed, in stored order.
  std::vector<std::string> clear_all(std::uint64_t now_ms);

 private:
  TrustedControllerVault(std::optional<std::filesystem::path> path, vault::Key32 key, vault_stores::StoreWriter writer,
                         std::vector<TrustedControllerEntry> entries);

  // With the mutex held; sets the persist time to now also when the write failed.
  void persist_locked(TrustedVaultInner& inner, std::uint64_t now_ms) const;

  std::optional<std::filesystem::path> path_;  // absent for an in-memory vault
  vault::Key32 key_;
  vault_stores::StoreWriter writer_;
  std::unique_ptr<rt::Guarded<TrustedVaultInner>> inner_;
};

}  // namespace wevi_zivara::e2ee
