// The cloud's signed order to move the program to other cloud base
// addresses.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json/decl.hpp"

namespace wevi_proto::cloud {

// JSON: all five keys always written, compact, in member order; a missing
// `fallback_cloud_base_urls` reads as empty (null fails). Addresses are kept
// exactly as read; trimming happens only inside the checks below.
struct SignedCloudEndpointDirective {
  std::string primary_cloud_base_url;
  std::vector<std::string> fallback_cloud_base_urls;  // in order of preference
  std::uint64_t issued_at_ms = 0;                     // inclusive, ms since the Unix epoch
  std::uint64_t expires_at_ms = 0;                    // exclusive
  std::string signature_hex;                          // Ed25519, 128 hex digits

  // The format label that opens the signed text: 22 characters.
  static constexpr std::string_view kCanonicalLabel = "wevi-cloud-endpoint-v1";

  // label:P:F1,F2,...:issued:expires, where every address is trimmed of
  // white space and then of all trailing '/', and fallbacks that end up
  // empty are left out.
  std::string canonical_payload() const;

  // In order: the window ("cloud endpoint directive expired or not yet
  // valid"); each address, primary first (see check_cloud_endpoint_url);
  // then the authority signature with the prefix
  // "invalid cloud endpoint Ed25519 signature" (see authority.hpp).
  std::expected<void, std::string> verify_with_authority_pubkey(std::string_view authority_pubkey_hex,
                                                                std::uint64_t now_ms, bool allow_loopback_http) const;

  friend bool operator==(const SignedCloudEndpointDirective&, const SignedCloudEndpointDirective&) = default;
};
WEVI_JSON_RECORD(SignedCloudEndpointDirective);

// One address, trimmed of white space: 1 to 256 bytes ("cloud endpoint URL
// must be 1..=256 chars"), beginning with "https://", or, when loopback is
// allowed, "http://" followed by exactly the host 127.0.0.1, localhost or
// [::1] and then ':', '/' or nothing ("cloud endpoint URL '<trimmed>' must
// use https://" otherwise). Letter case counts.
std::expected<void, std::string> check_cloud_endpoint_url(std::string_view url, bool allow_loopback_http);

}  // namespace wevi_proto::cloud
