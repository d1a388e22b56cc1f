// The cloud authority's signed statement that an account holds a device for
// a window of time; a controller shows it to a host as proof of its account.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json/decl.hpp"
#include "proto/target/kinds.hpp"

namespace wevi_proto::cloud {

// JSON: keys in member order, `apk_flavor` left out when absent (missing or
// null reads as absent); every other member required. Texts are kept exactly
// as they arrive.
struct DeviceMeshLease {
  std::string lease_id;
  std::string user_id;  // the account a verified lease vouches for
  std::string email;
  std::string device_id;
  ZivaraNodeKind node_kind = ZivaraNodeKind::WeviVmInstance;
  std::optional<AndroidApkFlavor> apk_flavor;
  std::string display_name;         // not signed
  std::string os_platform;          // not signed
  std::string public_key_hex;       // signed, not interpreted here
  std::uint64_t issued_at_ms = 0;   // inclusive, ms since the Unix epoch
  std::uint64_t expires_at_ms = 0;  // exclusive
  std::string signature_hex;        // Ed25519, 128 hex digits

  // The format label that opens the signed text, its colon included: 14 bytes.
  static constexpr std::string_view kCanonicalLabel = "wevi-lease-v1:";

  // label + lease_id:user_id:email:device_id:<NodeKind>:<None|Some(Flavor)>:
  // public_key_hex:issued:expires, with the display forms of the kind and
  // flavour ("AndroidDevice", "Some(Agent)"), texts verbatim.
  std::string canonical_payload() const;

  // Window first ("device mesh lease expired or not yet valid"), then the
  // authority signature with the prefix
  // "invalid device mesh lease Ed25519 signature" (see authority.hpp).
  std::expected<void, std::string> verify_with_authority_pubkey(std::string_view authority_pubkey_hex,
                                                                std::uint64_t now_ms) const;

  friend bool operator==(const DeviceMeshLease&, const DeviceMeshLease&) = default;
};
WEVI_JSON_RECORD(DeviceMeshLease);

}  // namespace wevi_proto::cloud
