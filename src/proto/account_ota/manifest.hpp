// The update manifest of "/v1/releases/ota-manifest" and the bilingual
// change log of a released version (also listed by "/v1/public/changelogs").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/account_ota/ota_artifact.hpp"
#include "proto/json/decl.hpp"

namespace wevi_proto::cloud {

// Read and written (to the UI) with all seven keys.
struct PublicChangelogEntry {
  std::string version;  // may carry a leading "v"
  std::string date;     // as the cloud writes it
  std::string product;
  std::string title_zh;
  std::string title_en;
  std::vector<std::string> items_zh;  // empty when absent
  std::vector<std::string> items_en;
  friend bool operator==(const PublicChangelogEntry&, const PublicChangelogEntry&) = default;
};
WEVI_JSON_RECORD(PublicChangelogEntry);

// Read only. The four texts up to `recommended_action` are required; the
// artifacts are untrusted until verified (their `authority_pubkey_hex` here
// is informational, never the key they are verified with).
struct ClientOtaManifestResponse {
  std::string product;
  std::string platform_slot;
  std::string authority_pubkey_hex;
  std::string recommended_action;  // "ui_hot", "core_silent", "full_installer"; anything else: no update
  bool is_major_baseline_update = false;
  std::optional<SignedClientOtaArtifact> ui_bundle;   // for "ui_hot"
  std::optional<SignedClientOtaArtifact> core_patch;  // for "core_silent"
  std::optional<std::string> latest_full_version;
  std::optional<std::string> latest_full_url;
  std::optional<std::string> latest_full_sha256;
  std::uint64_t latest_full_size_bytes = 0;
  std::string latest_full_file_name;
  std::optional<PublicChangelogEntry> target_changelog;
  // The signed record of the installer the latest_full_* fields describe:
  // without it no full installer is downloaded.
  std::optional<SignedClientOtaArtifact> full_installer;
  friend bool operator==(const ClientOtaManifestResponse&, const ClientOtaManifestResponse&) = default;
};
WEVI_JSON_RECORD(ClientOtaManifestResponse);

}  // namespace wevi_proto::cloud
