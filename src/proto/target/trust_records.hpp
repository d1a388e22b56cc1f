// The host's records about its own security: one trusted controller of its
// trust store, and one event of its security audit log. Plain values,
// copied whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json/decl.hpp"

namespace wevi_proto {

// A controller the host has enrolled, identified by its Ed25519 public key.
// JSON: all nine members always written; all but `allowed_scopes` (missing:
// empty) required.
struct TrustedControllerEntry {
  std::string controller_id;       // as enrolled, trimmed; may be empty
  std::string pubkey_hex;          // 64 lower-case hex digits; the entry's identity
  std::string pubkey_fingerprint;  // "ABCD-EF01-2345": SHA-256 of the key, first 6 bytes
  std::string display_name;
  std::string platform;
  // Operation scopes the controller may use; "*" grants every one.
  std::vector<std::string> allowed_scopes;
  std::uint64_t created_at_ms = 0;    // first enrolment, ms since the epoch
  std::uint64_t last_used_at_ms = 0;  // latest enrolment or lookup
  std::uint64_t expires_at_ms = 0;    // expired when not above now; 0: already expired
  friend bool operator==(const TrustedControllerEntry&, const TrustedControllerEntry&) = default;
};
WEVI_JSON_RECORD(TrustedControllerEntry);

// The scopes an enrolment that names none stores, in this order.
std::vector<std::string> default_trusted_controller_scopes();

// Whether the entry's scopes grant the operation's scope: an exact,
// case-sensitive match or "*".
bool trusted_controller_allows(const TrustedControllerEntry& entry, std::string_view scope);

// One line of the security audit log. JSON: `detail` left out when absent
// (null reads as absent); the writer's compact text holds no line break.
struct SecurityAuditRecord {
  std::uint64_t ts_ms = 0;
  std::string event;
  std::string session_id;
  std::optional<std::string> detail;  // shortened and masked by the log before writing
  friend bool operator==(const SecurityAuditRecord&, const SecurityAuditRecord&) = default;
};
WEVI_JSON_RECORD(SecurityAuditRecord);

}  // namespace wevi_proto
