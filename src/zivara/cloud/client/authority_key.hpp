#pragma once
// The cloud authority's Ed25519 public key that signed leases and relay
// certificates are checked against: held in memory for the process and in
// "cloud_authority_pubkey.txt" of the attached data directory (written
// privately and atomically), from which it is loaded again after a restart.
// A key is 64 lower-case hexadecimal characters.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/cloud/relay_cert.hpp"
#include "proto/json/decl.hpp"

namespace wevi_zivara::cloud {

inline constexpr std::string_view kAuthorityPubkeyFileName = "cloud_authority_pubkey.txt";

// Attaches the key file's directory (replacing an earlier one) and loads a
// valid key from its file; an absent or invalid file changes nothing.
void init_cloud_authority_cache_dir(const std::filesystem::path& dir);
// Takes a key given in any case with blanks around it, when it is 64 hex
// digits, and writes it to the attached directory's file (a failed write
// keeps it in memory only). Anything else is ignored without a report.
void set_trusted_cloud_authority_pubkey(std::optional<std::string_view> key);
// The key in memory; without one, the key recorded with the cached official
// relay listing (relay_certs.hpp), else none.
std::optional<std::string> trusted_cloud_authority_pubkey();

// The reply of the official relay node listing; the key is checked first.
struct RelayNodesBody {
  std::string authority_pubkey_hex;
  std::vector<wevi_proto::cloud::OfficialRelayNodeCert> nodes;
  friend bool operator==(const RelayNodesBody&, const RelayNodesBody&) = default;
};
WEVI_JSON_RECORD(RelayNodesBody);

// "standby_self_hosted.json": `ws_url` required, `room_id` empty when absent,
// `access_token` absent when missing.
struct StandbySelfHostedConfig {
  std::string ws_url;
  std::string room_id;
  std::optional<std::string> access_token;
  friend bool operator==(const StandbySelfHostedConfig&, const StandbySelfHostedConfig&) = default;
};
WEVI_JSON_RECORD(StandbySelfHostedConfig);

}  // namespace wevi_zivara::cloud
