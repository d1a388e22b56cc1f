// The cloud's signed statement that a relay node is an official one.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json/decl.hpp"

namespace wevi_proto::cloud {

// JSON: every member required, written compact in member order; also read
// from an array of the eight values. Texts are kept exactly as read.
struct OfficialRelayNodeCert {
  std::string node_id;  // relay session requests and tickets name nodes by it
  std::string display_name;
  std::string region;
  std::string ws_url;               // "ws://" or "wss://" base; relay addresses are matched on its host and port
  std::string node_pubkey_hex;      // signed, not interpreted here
  std::uint64_t issued_at_ms = 0;   // inclusive, ms since the Unix epoch
  std::uint64_t expires_at_ms = 0;  // exclusive
  std::string signature_hex;        // Ed25519, 128 hex digits

  // The format label that opens the signed text: 22 characters.
  static constexpr std::string_view kCanonicalLabel = "wevi-official-relay-v1";

  // label:node_id:display_name:region:ws_url:node_pubkey_hex:issued:expires,
  // texts verbatim (a ':' inside one is not escaped), times in decimal.
  std::string canonical_payload() const;

  // Window first ("official relay certificate expired or not yet valid"),
  // then the authority signature with the prefix
  // "invalid official relay Ed25519 signature" (see authority.hpp).
  std::expected<void, std::string> verify_with_authority_pubkey(std::string_view authority_pubkey_hex,
                                                                std::uint64_t now_ms) const;

  friend bool operator==(const OfficialRelayNodeCert&, const OfficialRelayNodeCert&) = default;
};
WEVI_JSON_RECORD(OfficialRelayNodeCert);

// The certificates that verify with this key at this time, in list order;
// the others are dropped silently.
std::vector<OfficialRelayNodeCert> retain_verified_official_relay_certs(std::vector<OfficialRelayNodeCert> certs,
                                                                        std::string_view authority_pubkey_hex,
                                                                        std::uint64_t now_ms);

}  // namespace wevi_proto::cloud
