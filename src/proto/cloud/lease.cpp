#include "proto/cloud/lease.hpp"

#include "proto/cloud/authority.hpp"
#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(DeviceMeshLease, "DeviceMeshLease", Positional::YesFieldIndex,
                      required("lease_id", &DeviceMeshLease::lease_id), required("user_id", &DeviceMeshLease::user_id),
                      required("email", &DeviceMeshLease::email), required("device_id", &DeviceMeshLease::device_id),
                      required("node_kind", &DeviceMeshLease::node_kind),
                      defaulted("apk_flavor", &DeviceMeshLease::apk_flavor, std::nullopt, Emit::OmitIfAbsent),
                      required("display_name", &DeviceMeshLease::display_name),
                      required("os_platform", &DeviceMeshLease::os_platform),
                      required("public_key_hex", &DeviceMeshLease::public_key_hex),
                      required("issued_at_ms", &DeviceMeshLease::issued_at_ms),
                      required("expires_at_ms", &DeviceMeshLease::expires_at_ms),
                      required("signature_hex", &DeviceMeshLease::signature_hex))

std::string DeviceMeshLease::canonical_payload() const {
  std::string out(kCanonicalLabel);
  for (const std::string* part : {&lease_id, &user_id, &email, &device_id}) {
    out += *part;
    out += ':';
  }
  out += json::display_name(json::enum_name(node_kind));
  out += ':';
  if (apk_flavor) {
    out += "Some(";
    out += json::display_name(json::enum_name(*apk_flavor));
    out += ')';
  } else {
    out += "None";
  }
  out += ':';
  out += public_key_hex;
  out += ':';
  out += std::to_string(issued_at_ms);
  out += ':';
  out += std::to_string(expires_at_ms);
  return out;
}

std::expected<void, std::string> DeviceMeshLease::verify_with_authority_pubkey(std::string_view authority_pubkey_hex,
                                                                               std::uint64_t now_ms) const {
  if (!within_validity_window(issued_at_ms, expires_at_ms, now_ms))
    return std::unexpected("device mesh lease expired or not yet valid");
  return verify_authority_signature(authority_pubkey_hex, signature_hex, canonical_payload(),
                                    "invalid device mesh lease Ed25519 signature");
}

}  // namespace wevi_proto::cloud
