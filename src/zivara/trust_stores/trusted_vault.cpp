#include "zivara/trust_stores/trusted_vault.hpp"

#include <algorithm>
#include <limits>

#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/e2ee/secret_at_rest.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault/text.hpp"
#include "zivara/vault_stores/json_text.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::e2ee {

namespace fs = std::filesystem;
using Entry = TrustedControllerEntry;

namespace {

constexpr std::size_t kMaxDisplayNameChars = 64;

std::uint64_t expiry_after(std::uint64_t now_ms) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return now_ms > max - kTrustedControllerLifetimeMs ? max : now_ms + kTrustedControllerLifetimeMs;
}

// Removes the entries that are dead at `now_ms`, keeping the order of the others.
std::size_t drop_expired(std::vector<Entry>& entries, std::uint64_t now_ms) {
  return std::erase_if(entries, [&](const Entry& e) { return e.expires_at_ms <= now_ms; });
}

std::string display_name_of(std::string_view given) {
  const std::string name = wevi_proto::unicode::from_utf8_lossy(vault::trim_white_space(given));
  std::size_t end = 0;
  for (std::size_t chars = 0; end < name.size() && chars < kMaxDisplayNameChars; ++chars) {
    end += wevi_proto::unicode::decode_at(name, end).len;
  }
  return end == 0 ? std::string(kDefaultControllerDisplayName) : name.substr(0, end);
}

// Lower-case hex of a key that can sign for nobody but its owner.
bool is_enrollable_key(std::string_view key) { return vault_stores::is_hex64(key) && is_usable_identity_key_hex(key); }

// The entries of the list's JSON text; `complete` is false when the text is not an array
// or any element is not a whole entry.
std::vector<Entry> read_entries(std::string_view json, bool& complete) {
  std::vector<Entry> entries;
  auto elements = vault_stores::split_array_elements(json);
  complete = elements.has_value();
  if (!elements) return entries;
  for (std::string_view raw : *elements) {
    auto entry = wevi_proto::json::read_text<Entry>(raw);
    if (entry) {
      entries.push_back(std::move(*entry));
    } else {
      complete = false;
    }
  }
  return entries;
}

}  // namespace

TrustedControllerVault::TrustedControllerVault(std::optional<fs::path> path, vault::Key32 key,
                                               vault_stores::StoreWriter writer, std::vector<Entry> entries)
    : path_(std::move(path)),
      key_(std::move(key)),
      writer_(std::move(writer)),
      inner_(std::make_unique<rt::Guarded<TrustedVaultInner>>("trusted controller vault",
                                                              TrustedVaultInner{std::move(entries), 0})) {}

vault::Result<TrustedControllerVault> TrustedControllerVault::load_or_create(const fs::path& data_dir,
                                                                             TrustedVaultOptions options) {
  auto key = load_or_create_local_vault_key(data_dir, options.lock);
  if (!key) return std::unexpected(key.error());

  const fs::path path = data_dir / kTrustedControllersFileName;
  std::vector<Entry> entries;
  vault_stores::load_store_json(path, key->span(), [&](std::string_view json) {
    bool complete = true;
    entries = read_entries(json, complete);
    return complete;
  });
  return TrustedControllerVault(path, std::move(*key), std::move(options.writer), std::move(entries));
}

TrustedControllerVault TrustedControllerVault::in_memory() {
  vault::Key32 key;
  // The key only ever seals what is never written; a failing random source leaves it zero.
  (void)vault::fill_random(key.mutable_span());
  return TrustedControllerVault(std::nullopt, std::move(key), {}, {});
}

void TrustedControllerVault::persist_locked(TrustedVaultInner& inner, std::uint64_t now_ms) const {
  if (!path_) return;
  std::string json = wevi_proto::json::write_text(inner.entries);
  auto sealed = seal_secret_at_rest(key_.span(), json);
  vault::secure_zero(json);
  if (!sealed) return;
  (void)writer_(*path_, *sealed);
  inner.last_persist_ms = now_ms;
}

std::vector<Entry> TrustedControllerVault::list_active(std::uint64_t now_ms) {
  auto listed = inner_->with([&](TrustedVaultInner& inner) {
    if (drop_expired(inner.entries, now_ms) != 0) persist_locked(inner, now_ms);
    std::vector<Entry> copies = inner.entries;
    std::stable_sort(copies.begin(), copies.end(),
                     [](const Entry& a, const Entry& b) { return a.last_used_at_ms > b.last_used_at_ms; });
    return copies;
  });
  return listed ? std::move(*listed) : std::vector<Entry>{};
}

std::optional<Entry> TrustedControllerVault::verify_and_touch(std::string_view pubkey_hex, std::uint64_t now_ms) {
  const std::string key = vault_stores::trimmed_ascii_lower(pubkey_hex);
  if (!is_enrollable_key(key)) return std::nullopt;
  auto touched = inner_->with([&](TrustedVaultInner& inner) -> std::optional<Entry> {
    const bool dropped = drop_expired(inner.entries, now_ms) != 0;
    std::optional<Entry> found;
    auto it =
        std::find_if(inner.entries.begin(), inner.entries.end(), [&](const Entry& e) { return e.pubkey_hex == key; });
    if (it != inner.entries.end()) {
      it->last_used_at_ms = now_ms;
      it->expires_at_ms = expiry_after(now_ms);
      found = *it;
    }
    const std::uint64_t since = now_ms >= inner.last_persist_ms ? now_ms - inner.last_persist_ms : 0;
    if (dropped || (found && since >= kTrustedTouchPersistIntervalMs)) persist_locked(inner, now_ms);
    return found;
  });
  return touched ? std::move(*touched) : std::nullopt;
}

std::optional<Entry> TrustedControllerVault::enroll(std::string_view controller_id, std::string_view pubkey_hex,
                                                    std::string_view display_name, std::string_view platform,
                                                    std::vector<std::string> allowed_scopes, std::uint64_t now_ms) {
  const std::string key = vault_stores::trimmed_ascii_lower(pubkey_hex);
  if (!is_enrollable_key(key)) return std::nullopt;
  const std::string fingerprint = ed25519_pubkey_fingerprint(key);
  const std::string name = display_name_of(display_name);
  const std::string id(vault::trim_white_space(controller_id));
  const std::string platform_text = vault_stores::trimmed_ascii_lower(platform);
  std::vector<std::string> scopes =
      allowed_scopes.empty() ? default_trusted_controller_scopes() : std::move(allowed_scopes);

  auto enrolled = inner_->with([&](TrustedVaultInner& inner) -> Entry {
    drop_expired(inner.entries, now_ms);
    auto it =
        std::find_if(inner.entries.begin(), inner.entries.end(), [&](const Entry& e) { return e.pubkey_hex == key; });
    Entry* entry = nullptr;
    if (it != inner.entries.end()) {
      entry = &*it;
      if (!id.empty()) entry->controller_id = id;
      entry->display_name = name;
      entry->platform = platform_text;
      entry->allowed_scopes = scopes;
    } else {
      if (inner.entries.size() >= kMaxTrustedControllers) {
        std::stable_sort(inner.entries.begin(), inner.entries.end(),
                         [](const Entry& a, const Entry& b) { return a.last_used_at_ms < b.last_used_at_ms; });
        inner.entries.erase(inner.entries.begin());
      }
      entry = &inner.entries.emplace_back(Entry{
          .controller_id = id,
          .pubkey_hex = key,
          .pubkey_fingerprint = fingerprint,
          .display_name = name,
          .platform = platform_text,
          .allowed_scopes = scopes,
          .created_at_ms = now_ms,
      });
    }
    entry->last_used_at_ms = now_ms;
    entry->expires_at_ms = expiry_after(now_ms);
    Entry copy = *entry;
    persist_locked(inner, now_ms);
    return copy;
  });
  if (!enrolled) return std::nullopt;
  return std::move(*enrolled);
}

std::vector<std::string> TrustedControllerVault::revoke(std::string_view controller_id_or_pubkey,
                                                        std::uint64_t now_ms) {
  const std::string needle = vault_stores::trimmed_ascii_lower(controller_id_or_pubkey);
  if (needle.empty()) return {};
  auto removed = inner_->with([&](TrustedVaultInner& inner) {
    std::vector<std::string> keys;
    std::erase_if(inner.entries, [&](const Entry& e) {
      std::string key = vault_stores::ascii_lower(e.pubkey_hex);
      if (key != needle && vault_stores::ascii_lower(e.controller_id) != needle) return false;
      keys.push_back(std::move(key));
      return true;
    });
    if (!keys.empty()) persist_locked(inner, now_ms);
    return keys;
  });
  return removed ? std::move(*removed) : std::vector<std::string>{};
}

std::vector<std::string> TrustedControllerVault::clear_all(std::uint64_t now_ms) {
  auto cleared = inner_->with([&](TrustedVaultInner& inner) {
    std::vector<std::string> keys;
    for (const Entry& e : inner.entries) keys.push_back(vault_stores::ascii_lower(e.pubkey_hex));
    if (!keys.empty()) {
      inner.entries.clear();
      persist_locked(inner, now_ms);
    }
    return keys;
  });
  return cleared ? std::move(*cleared) : std::vector<std::string>{};
}

}  // namespace wevi_zivara::e2ee
