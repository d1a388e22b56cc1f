/*
 * Keeps a table of host id to public key, in memory behind a lock and mirrored to a file, and
 * decides by it whether a presented key is accepted. init fills the table and sets the loaded flag
 * that lookups and checks test first; verify_or_pin and remove change the table and rewrite the
 * file before letting go of the lock. Host ids are trimmed, and keys trimmed and lowered, on their
 * way in, so plain string comparison is enough. The free functions at the end forward to one
 * shared store.
 */
#include "zivara/trust_stores/pinned_hosts.hpp"

#include <fmt/format.h>

#include "proto/json/record.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/e2ee/secret_at_rest.hpp"
#include "zivara/vault/text.hpp"
#include "zivara/vault_stores/json_text.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::e2ee {

namespace fs = std::filesystem;

namespace {

std::string missing_key_text() { return "HOST_IDENTITY_MISMATCH: 被控端未返回有效的 Ed25519 主机身份公钥"; }

std::string expected_mismatch_text(std::string_view expected, std::string_view presented) {
  return fmt::format(
      "HOST_IDENTITY_MISMATCH: 被控设备公钥指纹不匹配（期望 {}，实际 {}），已自动阻断疑似中间人劫持连接！",
      ed25519_pubkey_fingerprint(expected), ed25519_pubkey_fingerprint(presented));
}

std::string changed_key_text(std::string_view host_id, std::string_view pinned, std::string_view presented) {
  const std::string old_fp = ed25519_pubkey_fingerprint(pinned);
  const std::string new_fp = ed25519_pubkey_fingerprint(presented);
  return fmt::format(
      "HOST_IDENTITY_MISMATCH: 设备 [{0}] 的本机公钥已发生异常变更（原指纹 {1} -> 现指纹 {2}），"
      "疑似遭受中间人攻击或重装系统！如需重新信任请先移除旧保存设备。 [HOST_KEY_CHANGED host={0} old={1} new={2}]",
      host_id, old_fp, new_fp);
}

std::string conflict_text() { return "HOST_IDENTITY_MISMATCH: 被控设备公钥指纹冲突，已阻断连接"; }

// Adds the usable members of the table's JSON text to `out`; false when the text is not a
// JSON object or any member had to be dropped.
bool read_table(std::string_view json, std::map<std::string, std::string>& out) {
  auto members = vault_stores::split_object_members(json);
  if (!members) return false;
  bool complete = true;
  for (const auto& [name, raw] : *members) {
    auto value = wevi_proto::json::read_text<std::string>(raw);
    const std::string_view id = vault::trim_white_space(name);
    // Only the length is tested, not the digits: a 64-byte value that is not hex is kept, but can
    // never equal a presented key, which must be hex.
    if (!value || id.empty() || vault::trim_white_space(*value).size() != 64) {
      complete = false;
      continue;
    }
    out.insert_or_assign(std::string(id), vault_stores::trimmed_ascii_lower(*value));
  }
  return complete;
}

}  // namespace

PinnedHostStore::PinnedHostStore(vault_stores::StoreWriter writer)
    : writer_(std::move(writer)), state_("pinned host table") {}

void PinnedHostStore::init(const fs::path& data_dir, const vault::MigrateLockOptions& lock) {
  std::optional<vault::Key32> key;
  if (auto loaded = load_or_create_local_vault_key(data_dir, lock)) key = std::move(*loaded);

  const fs::path path = data_dir / kPinnedHostsFileName;
  std::map<std::string, std::string> members;
  // The file is read before the lock is taken, so lookups are not held up by it. The loader is
  // handed a view of the key's bytes, which is why the key is moved into the state only
  // afterwards.
  vault_stores::load_store_json(path, key ? std::optional(key->span()) : std::nullopt,
                                [&](std::string_view json) { return read_table(json, members); });

  (void)state_.with([&](State& s) {
    s.loaded = true;
    s.path = path;
    s.vault_key = std::move(key);
    // An id found both in memory and in the file takes the file's key.
    for (auto& [id, value] : members) s.table.insert_or_assign(id, std::move(value));
  });
}

std::optional<std::string> PinnedHostStore::get(std::string_view host_id) const {
  const std::string_view id = vault::trim_white_space(host_id);
  if (id.empty()) return std::nullopt;
  auto found = state_.read([&](const State& s) -> std::optional<std::string> {
    if (!s.loaded) return std::nullopt;
    auto it = s.table.find(std::string(id));
    if (it == s.table.end()) return std::nullopt;
    return it->second;
  });
  // The outer optional is empty for a poisoned lock, the inner one for a store not loaded or an id
  // not found; the caller sees no difference.
  return found ? *found : std::nullopt;
}

std::set<std::string> PinnedHostStore::host_ids() const {
  auto ids = state_.read([](const State& s) {
    std::set<std::string> out;
    if (s.loaded)
      for (const auto& [id, key] : s.table) out.insert(id);
    return out;
  });
  return ids ? std::move(*ids) : std::set<std::string>{};
}

vault::Result<void> PinnedHostStore::verify_or_pin(std::string_view host_id, std::string_view presented_pubkey_hex,
                                                   std::optional<std::string_view> expected_pubkey_hex) {
  const std::string presented = vault_stores::trimmed_ascii_lower(presented_pubkey_hex);
  if (!vault_stores::is_hex64(presented) || !is_usable_identity_key_hex(presented)) {
    return std::unexpected(missing_key_text());
  }
  if (expected_pubkey_hex) {
    const std::string expected = vault_stores::trimmed_ascii_lower(*expected_pubkey_hex);
    // Compared before the table is consulted, so a key that fails the caller's expectation is
    // never pinned.
    if (expected.size() == 64 && expected != presented) {
      return std::unexpected(expected_mismatch_text(expected, presented));
    }
  }
  const std::string id(vault::trim_white_space(host_id));
  if (id.empty()) return {};

  enum class Seen { not_loaded, same, changed, absent };
  // Filled under the lock because the error text is built after the lock is released.
  std::string pinned;
  auto seen = state_.read([&](const State& s) {
    if (!s.loaded) return Seen::not_loaded;
    auto it = s.table.find(id);
    if (it == s.table.end()) return Seen::absent;
    pinned = it->second;
    return it->second == presented ? Seen::same : Seen::changed;
  });
  // An empty result means a poisoned lock. It falls through to the write half, which then fails as
  // well and reports the conflict.
  if (seen) {
    switch (*seen) {
      case Seen::not_loaded:
      case Seen::same:
        return {};
      case Seen::changed:
        return std::unexpected(changed_key_text(id, pinned, presented));
      case Seen::absent:
        break;
    }
  }

  // Another thread may have pinned this id since the read, so the table is asked again. If two
  // threads both saw it absent, with keys K1 and K2, the first inserts K1; the second's
  // try_emplace changes nothing, finds K1 and returns false. Had both brought K1, both would
  // succeed.
  auto pinned_now = state_.with([&](State& s) -> bool {
    if (!s.loaded) return true;
    auto [it, inserted] = s.table.try_emplace(id, presented);
    if (!inserted) return it->second == presented;
    persist_locked(s);
    return true;
  });
  if (!pinned_now || !*pinned_now) return std::unexpected(conflict_text());
  return {};
}

void PinnedHostStore::remove(std::string_view host_id) {
  const std::string id(vault::trim_white_space(host_id));
  if (id.empty()) return;
  (void)state_.with([&](State& s) {
    // erase returns the number of entries removed, so an unknown id costs no file write.
    if (s.table.erase(id) != 0) persist_locked(s);
  });
}

void PinnedHostStore::persist_locked(const State& s) const {
  if (!s.path) return;
  std::string json = wevi_proto::json::write_text(s.table);
  std::string text;
  if (s.vault_key) {
    // text stays empty without a key or when sealing fails, and that emptiness is what selects
    // json for the write below.
    if (auto sealed = seal_secret_at_rest(s.vault_key->span(), json)) text = std::move(*sealed);
  }
  (void)writer_(*s.path, text.empty() ? json : text);
  // Wiped only after the write, since the writer may have been given json itself.
  vault::secure_zero(json);
}

PinnedHostStore& global_pinned_hosts() {
  // A function-local static is built once, at the first call, even if several threads arrive
  // together.
  static PinnedHostStore store;
  return store;
}

void init_global_pinned_hosts(const fs::path& data_dir) { global_pinned_hosts().init(data_dir); }

std::set<std::string> global_pinned_host_ids() { return global_pinned_hosts().host_ids(); }

std::optional<std::string> get_global_pinned_host_key(std::string_view host_id) {
  return global_pinned_hosts().get(host_id);
}

vault::Result<void> verify_or_pin_global_host_key(std::string_view host_id, std::string_view presented_pubkey_hex,
                                                  std::optional<std::string_view> expected_pubkey_hex) {
  return global_pinned_hosts().verify_or_pin(host_id, presented_pubkey_hex, expected_pubkey_hex);
}

void remove_global_pinned_host_key(std::string_view host_id) { global_pinned_hosts().remove(host_id); }

}  // namespace wevi_zivara::e2ee
