// One update artifact the cloud offers (a hot UI bundle, a patch of the
// native executable or a full installer), signed by the cloud authority. Nothing is downloaded or
// applied before verify_with_authority_pubkey has accepted it; reading one
// checks only its JSON shape.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "proto/json/decl.hpp"

namespace wevi_proto::cloud {

enum class OtaArtifactKind : std::uint8_t {
  UiBundle,       // "ui_bundle": replaces the web front end while the core runs
  CorePatch,      // "core_patch": replaces the native executable
  FullInstaller,  // "full_installer": handed to the desktop's opener
};
WEVI_JSON_ENUM(OtaArtifactKind);

// JSON: all 16 keys always written in member order; read from an object or
// an array of exactly 16 values. Only `min_native_version` (empty) and
// `enabled` (true) have defaults; null is refused everywhere.
struct SignedClientOtaArtifact {
  std::string id;
  std::string product;  // "wevi-remote"
  OtaArtifactKind kind = OtaArtifactKind::UiBundle;
  std::string platform;  // "linux-x64"
  std::string channel;
  std::string version;          // parse_version_quad syntax
  std::string baseline_semver;  // signed; kept with an installed UI bundle
  std::uint32_t required_ipc_abi = 0;
  std::string min_native_version;  // empty: no lower bound
  std::string download_url;
  std::string sha256_hex;  // of the file, 64 hex digits
  std::uint64_t file_size_bytes = 0;
  bool enabled = true;              // false: withdrawn by the cloud
  std::uint64_t issued_at_ms = 0;   // ms since the Unix epoch
  std::uint64_t expires_at_ms = 0;  // exclusive
  std::string signature_hex;        // Ed25519 over canonical_payload(), 128 hex digits

  // The format label that opens the signed text: 18 characters, the cloud
  // signer's, distinct from the other signed records' labels.
  static constexpr std::string_view kCanonicalLabel = "wevi-client-ota-v1";

  // label:product:kind:platform:channel:version:baseline_semver:ipc_abi:
  // min_native_version:download_url:sha256_hex:size:issued:expires.
  // Texts are trimmed of white space; product, platform, channel and the
  // digest are also ASCII lower-cased. Nothing is escaped: the ':' of the
  // download address goes in as it is. `id`, `enabled` and the signature
  // are not covered.
  std::string canonical_payload() const;

  // Checks in order, first failure returned:
  //   "OTA artifact is disabled";
  //   "OTA artifact manifest expired or not yet valid" unless
  //     issued_at_ms <= now + 5 min (saturating) and now < expires_at_ms;
  //   "OTA artifact download_url must use HTTPS" unless the trimmed address
  //     begins with "https://", or, with allow_loopback_http, is "http://"
  //     with exactly the host 127.0.0.1 or localhost followed by ':', '/'
  //     or nothing (letter case counts);
  //   "OTA artifact file_size_bytes out of allowed bounds" outside
  //     128..24 MiB for a UI bundle, 128..128 MiB for a core patch or a
  //     full installer;
  //   "OTA artifact sha256_hex must be 64 hex chars";
  //   then the authority signature: the key and signature hex decoders'
  //     texts, "bad authority pubkey: ...", or
  //     "invalid client OTA Ed25519 signature: ..." (see cloud/authority.hpp).
  // `authority_pubkey_hex` is the pinned cloud authority key, never one that
  // came in the same manifest.
  std::expected<void, std::string> verify_with_authority_pubkey(std::string_view authority_pubkey_hex,
                                                                std::uint64_t now_ms, bool allow_loopback_http) const;

  // A UI bundle that is enabled, needs exactly this IPC revision, has the
  // native build's major.minor.patch (the build number may differ) and whose
  // trimmed min_native_version is empty, unparsable, or not above the native
  // build version.
  bool is_ui_compatible_with_client(std::string_view native_version, std::uint32_t client_ipc_abi) const;

  friend bool operator==(const SignedClientOtaArtifact&, const SignedClientOtaArtifact&) = default;
};
WEVI_JSON_RECORD(SignedClientOtaArtifact);

}  // namespace wevi_proto::cloud
