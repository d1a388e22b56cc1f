/*
 * Parses a signed list of cloud base URLs and decides whether to accept it. Verification checks
 * the time window, then each URL, then the authority's signature over a text rebuilt from the
 * fields. That text must match the signed one byte for byte, so a change to its layout or to the
 * URL trimming makes existing signatures fail.
 */
#include "proto/cloud/endpoint_directive.hpp"

#include "proto/cloud/authority.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(SignedCloudEndpointDirective, "SignedCloudEndpointDirective", Positional::YesFieldIndex,
                      required("primary_cloud_base_url", &SignedCloudEndpointDirective::primary_cloud_base_url),
                      defaulted("fallback_cloud_base_urls", &SignedCloudEndpointDirective::fallback_cloud_base_urls,
                                std::vector<std::string>{}),
                      required("issued_at_ms", &SignedCloudEndpointDirective::issued_at_ms),
                      required("expires_at_ms", &SignedCloudEndpointDirective::expires_at_ms),
                      required("signature_hex", &SignedCloudEndpointDirective::signature_hex))

namespace {

constexpr std::size_t kMaxUrlBytes = 256;

// Returns a view into the argument, which must outlive it. Every trailing slash goes, so "P//" and
// "P" sign alike.
std::string_view normalized(std::string_view url) {
  std::string_view s = unicode::trim_white_space(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// "http://<host>" followed by a port, a path or nothing. A bare prefix test
// would let "http://localhost.example.net" through.
bool is_loopback_http(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  for (const std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    // The byte after the host must end it: "localhost:80" passes, while "localhosts" fails on the
    // "s".
    if (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/') return true;
  }
  return false;
}

}  // namespace

std::expected<void, std::string> check_cloud_endpoint_url(std::string_view url, bool allow_loopback_http) {
  const std::string_view s = unicode::trim_white_space(url);
  // The length is counted in bytes after trimming: 256 passes and 257 fails.
  if (s.empty() || s.size() > kMaxUrlBytes) return std::unexpected("cloud endpoint URL must be 1..=256 chars");
  if (s.starts_with("https://")) return {};
  if (allow_loopback_http && is_loopback_http(s)) return {};
  return std::unexpected("cloud endpoint URL '" + std::string(s) + "' must use https://");
}

// With primary "P/", fallbacks "A" and "B/", and times 10 and 20, the result is the label followed
// by ":P:A,B:10:20". Without fallbacks it ends ":P::10:20". Fallback order counts.
std::string SignedCloudEndpointDirective::canonical_payload() const {
  std::string out(kCanonicalLabel);
  out += ':';
  out += normalized(primary_cloud_base_url);
  out += ':';
  bool first = true;
  for (const std::string& url : fallback_cloud_base_urls) {
    const std::string_view n = normalized(url);
    // A blank entry is skipped before first is cleared, so it leaves no stray comma.
    if (n.empty()) continue;
    if (!first) out += ',';
    first = false;
    out += n;
  }
  out += ':';
  out += std::to_string(issued_at_ms);
  out += ':';
  out += std::to_string(expires_at_ms);
  return out;
}

std::expected<void, std::string> SignedCloudEndpointDirective::verify_with_authority_pubkey(
    std::string_view authority_pubkey_hex, std::uint64_t now_ms, bool allow_loopback_http) const {
  if (!within_validity_window(issued_at_ms, expires_at_ms, now_ms))
    return std::unexpected("cloud endpoint directive expired or not yet valid");
  if (auto ok = check_cloud_endpoint_url(primary_cloud_base_url, allow_loopback_http); !ok) return ok;
  // One bad fallback refuses the whole directive, even when the primary is good.
  for (const std::string& url : fallback_cloud_base_urls)
    if (auto ok = check_cloud_endpoint_url(url, allow_loopback_http); !ok) return ok;
  // The temporary payload string lives until the call returns, so the view passed in stays valid.
  return verify_authority_signature(authority_pubkey_hex, signature_hex, canonical_payload(),
                                    "invalid cloud endpoint Ed25519 signature");
}

}  // namespace wevi_proto::cloud
