#pragma once
// The answer of the update checks: whether a newer version is offered and in
// which form (a hot UI bundle, a core patch or a full installer), with the
// change-log entry of the offered version. Nothing here verifies the offered
// files; the callers check signatures, hashes and compatibility.
#include <cstdint>
#include <optional>
#include <string>

#include "proto/account_ota/manifest.hpp"
#include "proto/json/decl.hpp"

namespace wevi_zivara::cloud {

// JSON (write only, the reply of the update check command): keys in member
// order; `active_ui_version` null when absent; the three artifacts and the
// change-log entry left out when absent.
struct AppUpdateCheckView {
  std::string current_version;
  std::string latest_version;
  bool has_update = false;
  std::string product;
  std::string platform_slot;
  std::string file_name;
  std::uint64_t file_size_bytes = 0;
  std::string sha256;
  std::string download_url;
  std::string published_at;
  std::string update_mode;  // "none", "full_installer", "ui_hot", "core_silent"
  bool is_major_baseline_update = false;
  std::string native_version;
  std::optional<std::string> active_ui_version;
  std::string authority_pubkey_hex;
  std::optional<wevi_proto::cloud::SignedClientOtaArtifact> ota_ui_bundle;
  std::optional<wevi_proto::cloud::SignedClientOtaArtifact> ota_core_patch;
  // The signed record of the full installer; the installer fields above are
  // only shown, the install takes address, digest and size from here.
  std::optional<wevi_proto::cloud::SignedClientOtaArtifact> ota_full_installer;
  std::optional<wevi_proto::cloud::PublicChangelogEntry> target_changelog;
  friend bool operator==(const AppUpdateCheckView&, const AppUpdateCheckView&) = default;
};
WEVI_JSON_RECORD(AppUpdateCheckView);

}  // namespace wevi_zivara::cloud
