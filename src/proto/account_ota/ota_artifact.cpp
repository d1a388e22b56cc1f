#include "proto/account_ota/ota_artifact.hpp"

#include <algorithm>
#include <limits>

#include "proto/account/version.hpp"
#include "proto/cloud/authority.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

WEVI_JSON_ENUM_IMPL(OtaArtifactKind, "ui_bundle", "core_patch", "full_installer")

using A = SignedClientOtaArtifact;
WEVI_JSON_RECORD_IMPL(SignedClientOtaArtifact, "SignedClientOtaArtifact", Positional::YesFieldIndex,
                      required("id", &A::id), required("product", &A::product), required("kind", &A::kind),
                      required("platform", &A::platform), required("channel", &A::channel),
                      required("version", &A::version), required("baseline_semver", &A::baseline_semver),
                      required("required_ipc_abi", &A::required_ipc_abi),
                      defaulted("min_native_version", &A::min_native_version, std::string{}),
                      required("download_url", &A::download_url), required("sha256_hex", &A::sha256_hex),
                      required("file_size_bytes", &A::file_size_bytes), defaulted("enabled", &A::enabled, true),
                      required("issued_at_ms", &A::issued_at_ms), required("expires_at_ms", &A::expires_at_ms),
                      required("signature_hex", &A::signature_hex))

namespace {

constexpr std::uint64_t kClockSkewMs = 300'000;
constexpr std::uint64_t kMinFileBytes = 128;
constexpr std::uint64_t kMaxUiBundleBytes = 24ull << 20;
// A core patch and a full installer.
constexpr std::uint64_t kMaxCorePatchBytes = 128ull << 20;

std::string trimmed(std::string_view s) { return std::string(unicode::trim_white_space(s)); }

std::string trimmed_lower(std::string_view s) {
  std::string out = trimmed(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "http://" and exactly one of the loopback hosts, then a port, a path or
// nothing: a bare prefix test would pass "http://localhost.example.net".
bool is_loopback_http(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  for (const std::string_view host : {"127.0.0.1", "localhost"}) {
    if (!rest.starts_with(host)) continue;
    if (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/') return true;
  }
  return false;
}

bool is_hex_digest(std::string_view s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::string SignedClientOtaArtifact::canonical_payload() const {
  const std::string parts[] = {
      trimmed_lower(product),
      std::string(enum_name(kind)),
      trimmed_lower(platform),
      trimmed_lower(channel),
      trimmed(version),
      trimmed(baseline_semver),
      std::to_string(required_ipc_abi),
      trimmed(min_native_version),
      trimmed(download_url),
      trimmed_lower(sha256_hex),
      std::to_string(file_size_bytes),
      std::to_string(issued_at_ms),
      std::to_string(expires_at_ms),
  };
  std::string out(kCanonicalLabel);
  for (const std::string& part : parts) {
    out += ':';
    out += part;
  }
  return out;
}

std::expected<void, std::string> SignedClientOtaArtifact::verify_with_authority_pubkey(
    std::string_view authority_pubkey_hex, std::uint64_t now_ms, bool allow_loopback_http) const {
  if (!enabled) return std::unexpected("OTA artifact is disabled");
  const std::uint64_t latest_issue = now_ms > std::numeric_limits<std::uint64_t>::max() - kClockSkewMs
                                         ? std::numeric_limits<std::uint64_t>::max()
                                         : now_ms + kClockSkewMs;
  if (issued_at_ms > latest_issue || now_ms >= expires_at_ms)
    return std::unexpected("OTA artifact manifest expired or not yet valid");
  const std::string_view url = unicode::trim_white_space(download_url);
  if (!url.starts_with("https://") && !(allow_loopback_http && is_loopback_http(url)))
    return std::unexpected("OTA artifact download_url must use HTTPS");
  const std::uint64_t ceiling = kind == OtaArtifactKind::UiBundle ? kMaxUiBundleBytes : kMaxCorePatchBytes;
  if (file_size_bytes < kMinFileBytes || file_size_bytes > ceiling)
    return std::unexpected("OTA artifact file_size_bytes out of allowed bounds");
  if (!is_hex_digest(unicode::trim_white_space(sha256_hex)))
    return std::unexpected("OTA artifact sha256_hex must be 64 hex chars");
  return verify_authority_signature(authority_pubkey_hex, signature_hex, canonical_payload(),
                                    "invalid client OTA Ed25519 signature");
}

bool SignedClientOtaArtifact::is_ui_compatible_with_client(std::string_view native_version,
                                                           std::uint32_t client_ipc_abi) const {
  if (kind != OtaArtifactKind::UiBundle || !enabled) return false;
  if (required_ipc_abi != client_ipc_abi) return false;
  const auto mine = parse_version_quad(version);
  const auto native = parse_version_quad(native_version);
  if (!mine || !native) return false;
  if (mine->major != native->major || mine->minor != native->minor || mine->patch != native->patch) return false;
  const std::string_view floor_text = unicode::trim_white_space(min_native_version);
  if (floor_text.empty()) return true;
  const auto floor = parse_version_quad(floor_text);
  return !floor || *native >= *floor;
}

}  // namespace wevi_proto::cloud
