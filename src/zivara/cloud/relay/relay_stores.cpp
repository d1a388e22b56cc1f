#include "zivara/cloud/relay/relay_stores.hpp"

#include <set>
#include <system_error>

#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/pin/sealed_pin.hpp"
#include "zivara/vault_stores/store_file.hpp"

namespace wevi_zivara::cloud {

namespace fs = std::filesystem;
namespace json = wevi_proto::json;

namespace {

constexpr std::string_view kSealedPrefix = "enc:v1:";

// The whole file as UTF-8 text; none when it is missing, unreadable or not
// UTF-8. The caller wipes the text once read (it may hold plain keys).
std::optional<std::string> read_utf8_file(const fs::path& path) {
  vault_stores::StoreFile file = vault_stores::read_store_file(path);
  if (file.state != vault_stores::StoreFileState::read) return std::nullopt;
  if (!wevi_proto::unicode::is_valid_utf8(file.text)) {
    vault::secure_zero(file.text);
    return std::nullopt;
  }
  return std::move(file.text);
}

// A stored key as the program uses it: a sealed one opened (none when it
// cannot be), any other value as it stands.
std::optional<std::string> open_stored_key(const fs::path& data_dir, std::string stored) {
  if (!stored.starts_with(kSealedPrefix)) return stored;
  auto opened = vault::open_pin(data_dir, stored);
  vault::secure_zero(stored);
  if (!opened) return std::nullopt;
  return std::move(opened->pin);
}

// Parses the whole text as T, wiping the text afterwards.
template <class T>
std::optional<T> parse_and_wipe(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto parsed = json::read_text<T>(*text);
  vault::secure_zero(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

vault::Result<void> seal_key(const fs::path& data_dir, std::string& key) {
  auto sealed = vault::seal_pin(data_dir, key);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  vault::secure_zero(key);
  key = std::move(*sealed);
  return {};
}

template <class T>
vault::Result<void> write_store(const fs::path& data_dir, std::string_view file_name, const T& sealed) {
  return vault::atomic_write_bytes(data_dir / file_name, vault::as_bytes(json::write_pretty_text(sealed)));
}

void register_list(const std::vector<SelfHostedRelayNode>& relays, TrustedSelfHostedAuthorities& trusted) {
  std::vector<std::string> authorities;
  for (const SelfHostedRelayNode& r : relays) {
    std::string a = extract_ws_authority(r.ws_url);
    if (!a.empty()) authorities.push_back(std::move(a));
  }
  // The whole list under one holding of the lock; a poisoned lock adds nothing.
  (void)trusted.guarded().with([&authorities](std::set<std::string>& set) {
    for (std::string& a : authorities) set.insert(std::move(a));
  });
}

}  // namespace

std::vector<SelfHostedRelayNode> load_self_hosted_relays(const fs::path& data_dir,
                                                         TrustedSelfHostedAuthorities& trusted) {
  auto relays = parse_and_wipe<std::vector<SelfHostedRelayNode>>(read_utf8_file(data_dir / kSelfHostedRelaysFileName));
  if (!relays) return {};
  for (SelfHostedRelayNode& r : *relays) {
    if (!r.access_token) continue;
    auto key = open_stored_key(data_dir, std::move(r.access_token->value));
    r.access_token.reset();
    if (key) r.access_token = std::move(*key);
  }
  register_list(*relays, trusted);
  return std::move(*relays);
}

vault::Result<void> save_self_hosted_relays(const fs::path& data_dir, const std::vector<SelfHostedRelayNode>& relays,
                                            TrustedSelfHostedAuthorities& trusted) {
  register_list(relays, trusted);
  std::vector<SelfHostedRelayNode> sealed = relays;
  vault::Result<void> result;
  for (SelfHostedRelayNode& r : sealed) {
    if (r.access_token && result) result = seal_key(data_dir, r.access_token->value);
  }
  if (result) result = write_store(data_dir, kSelfHostedRelaysFileName, sealed);
  for (SelfHostedRelayNode& r : sealed) {
    if (r.access_token) vault::secure_zero(r.access_token->value);
  }
  return result;
}

std::optional<StandbySelfHostedConfig> load_standby_self_hosted(const fs::path& data_dir,
                                                                TrustedSelfHostedAuthorities& trusted) {
  auto standby = parse_and_wipe<StandbySelfHostedConfig>(read_utf8_file(data_dir / kStandbySelfHostedFileName));
  if (!standby) return std::nullopt;
  if (standby->access_token) {
    auto key = open_stored_key(data_dir, std::move(*standby->access_token));
    standby->access_token = std::move(key);
  }
  trusted.add_url(standby->ws_url);
  return standby;
}

vault::Result<void> save_standby_self_hosted(const fs::path& data_dir, const StandbySelfHostedConfig& standby,
                                             TrustedSelfHostedAuthorities& trusted) {
  trusted.add_url(standby.ws_url);
  StandbySelfHostedConfig sealed = standby;
  vault::Result<void> result;
  if (sealed.access_token) result = seal_key(data_dir, *sealed.access_token);
  if (result) result = write_store(data_dir, kStandbySelfHostedFileName, sealed);
  if (sealed.access_token) vault::secure_zero(*sealed.access_token);
  return result;
}

void clear_standby_self_hosted(const fs::path& data_dir) {
  std::error_code ec;
  fs::remove(data_dir / kStandbySelfHostedFileName, ec);
}

}  // namespace wevi_zivara::cloud
