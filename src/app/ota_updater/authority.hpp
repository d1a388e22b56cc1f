// The key whose Ed25519 signatures on update artifact records this build
// trusts. It is given by the release build (CMake `WEVI_OTA_AUTHORITY_PUBKEY`,
// 64 hex digits); a build without one accepts no update at all. Nothing at run
// time (environment, files, the cloud's manifest) changes it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/account_ota/ota_artifact.hpp"

namespace wevi_zivara_app_lib::ota_updater {

inline constexpr std::string_view kNoAuthorityKey = "OTA_NO_AUTHORITY_KEY: no update key in this build";

// The build's key as 64 lower-case hex digits, or kNoAuthorityKey. The cloud
// base address and the locally known key are taken for the callers' sake and
// never change the result; no network request is made.
std::expected<std::string, std::string> resolve_trusted_authority_pubkey(std::string_view cloud_base_url = {},
                                                                         std::string_view local_key_hex = {});

// The update flows' key: `override_key_hex` when given (only tests and the
// test-only update fixture pass one), else the build's.
std::expected<std::string, std::string> ota_authority_key(std::optional<std::string_view> override_key_hex);

// Step 2 of every update flow: the record must be of the `kind` the flow
// installs (a record signed for a UI bundle or a core patch is never taken
// for an installer, nor the other way round) and pass its signature check
// under `key_hex` (none: the build's key) at `now_ms` (ms since the Unix
// epoch). `allow_loopback_http` admits http://127.0.0.1 and
// http://localhost addresses (tests only).
std::expected<void, std::string> verify_ota_artifact(const wevi_proto::cloud::SignedClientOtaArtifact& artifact,
                                                     wevi_proto::cloud::OtaArtifactKind kind,
                                                     std::optional<std::string_view> key_hex, std::uint64_t now_ms,
                                                     bool allow_loopback_http = false);

}  // namespace wevi_zivara_app_lib::ota_updater
