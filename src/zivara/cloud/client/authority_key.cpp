#include "zivara/cloud/client/authority_key.hpp"

#include <system_error>

#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/relay_certs.hpp"
#include "zivara/cloud/client/reply.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::cloud {

namespace fs = std::filesystem;
using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(RelayNodesBody, "RelayNodesBody", Positional::No,
                      required("authority_pubkey_hex", &RelayNodesBody::authority_pubkey_hex),
                      required("nodes", &RelayNodesBody::nodes))

WEVI_JSON_RECORD_IMPL(StandbySelfHostedConfig, "StandbySelfHostedConfig", Positional::No,
                      required("ws_url", &StandbySelfHostedConfig::ws_url),
                      defaulted("room_id", &StandbySelfHostedConfig::room_id, std::string{}),
                      optional("access_token", &StandbySelfHostedConfig::access_token))

namespace {

rt::SharedGuarded<std::optional<std::string>>& key_slot() {
  static auto* slot = new rt::SharedGuarded<std::optional<std::string>>("cloud authority key");
  return *slot;
}

rt::SharedGuarded<std::optional<fs::path>>& dir_slot() {
  static auto* slot = new rt::SharedGuarded<std::optional<fs::path>>("cloud authority key directory");
  return *slot;
}

std::optional<std::string> normalized_key(std::string_view key) {
  std::string k = vault_stores::trimmed_ascii_lower(key);
  if (!vault_stores::is_hex64(k)) return std::nullopt;
  return k;
}

}  // namespace

void init_cloud_authority_cache_dir(const fs::path& dir) {
  (void)dir_slot().with([&dir](std::optional<fs::path>& d) { d = dir; });
  auto bytes = vault::read_whole_file(dir / kAuthorityPubkeyFileName);
  if (!bytes) return;
  const std::string text(bytes->begin(), bytes->end());
  if (!wevi_proto::unicode::is_valid_utf8(text)) return;
  set_trusted_cloud_authority_pubkey(wevi_proto::unicode::trim_white_space(text));
}

void set_trusted_cloud_authority_pubkey(std::optional<std::string_view> key) {
  if (!key) return;
  auto k = normalized_key(*key);
  if (!k) return;
  (void)key_slot().with([&k](std::optional<std::string>& v) { v = *k; });
  auto dir = dir_slot().read([](const std::optional<fs::path>& d) { return d; });
  if (!dir || !*dir) return;
  // A sign-in sets the key it checked the lease with and then the one it fetched, mostly the
  // same one the file holds: each write is a synced file and rename (milliseconds), so the
  // file is written only when it holds another text.
  const fs::path file = **dir / kAuthorityPubkeyFileName;
  if (const auto held = vault::read_whole_file(file); held && std::string(held->begin(), held->end()) == *k) return;
  std::error_code ec;
  fs::create_directories(**dir, ec);
  (void)vault::atomic_write_bytes(file, vault::as_bytes(*k));
}

std::optional<std::string> trusted_cloud_authority_pubkey() {
  auto k = key_slot().read([](const std::optional<std::string>& v) { return v; });
  if (k && *k) return **k;
  return official_relay_cert_cache().any_key();
}

asio::awaitable<std::expected<std::string, std::string>> CloudClient::fetch_authority_pubkey() const {
  auto reply = co_await send_once(shared_http_, cloud_request("GET", base_url_ + "/v1/mesh/authority-pubkey"),
                                  "fetch authority pubkey failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success()) co_return std::unexpected("authority pubkey status " + describe_status(reply->status));
  auto value = decode_body<nlohmann::json>(*reply, "");
  if (!value) co_return std::unexpected(std::move(value.error()));
  if (value->is_object()) {
    if (auto it = value->find("authority_pubkey_hex"); it != value->end() && it->is_string())
      co_return it->get<std::string>();
  }
  co_return std::unexpected("missing authority_pubkey_hex");
}

}  // namespace wevi_zivara::cloud
