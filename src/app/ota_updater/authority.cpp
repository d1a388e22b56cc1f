#include "app/ota_updater/authority.hpp"

#include <fmt/format.h>

#include "app/ota_updater/file_util.hpp"
#include "proto/json/record.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara_app_lib::ota_updater {

namespace {

// The release build's value; empty in any other build.
constexpr std::string_view kBuildKey = WEVI_OTA_AUTHORITY_PUBKEY;

}  // namespace

std::expected<std::string, std::string> resolve_trusted_authority_pubkey(std::string_view /*cloud_base_url*/,
                                                                         std::string_view /*local_key_hex*/) {
  // A build given a malformed value trusts nothing rather than a key it cannot read.
  if (!wevi_zivara::vault_stores::is_hex64(kBuildKey)) return std::unexpected(std::string(kNoAuthorityKey));
  return wevi_zivara::vault_stores::ascii_lower(kBuildKey);
}

std::expected<std::string, std::string> ota_authority_key(std::optional<std::string_view> override_key_hex) {
  if (override_key_hex) return std::string(*override_key_hex);
  return resolve_trusted_authority_pubkey();
}

std::expected<void, std::string> verify_ota_artifact(const wevi_proto::cloud::SignedClientOtaArtifact& artifact,
                                                     wevi_proto::cloud::OtaArtifactKind kind,
                                                     std::optional<std::string_view> key_hex, std::uint64_t now_ms,
                                                     bool allow_loopback_http) {
  const auto key = ota_authority_key(key_hex);
  if (!key) return std::unexpected(key.error());
  if (artifact.kind != kind)
    return std::unexpected(fmt::format("OTA artifact kind must be {}", wevi_proto::json::enum_name(kind)));
  return artifact.verify_with_authority_pubkey(*key, now_ms, allow_loopback_http);
}

}  // namespace wevi_zivara_app_lib::ota_updater
