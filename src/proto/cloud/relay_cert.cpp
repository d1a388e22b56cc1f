#include "proto/cloud/relay_cert.hpp"

#include <algorithm>

#include "proto/cloud/authority.hpp"
#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(OfficialRelayNodeCert, "OfficialRelayNodeCert", Positional::YesFieldIndex,
                      required("node_id", &OfficialRelayNodeCert::node_id),
                      required("display_name", &OfficialRelayNodeCert::display_name),
                      required("region", &OfficialRelayNodeCert::region),
                      required("ws_url", &OfficialRelayNodeCert::ws_url),
                      required("node_pubkey_hex", &OfficialRelayNodeCert::node_pubkey_hex),
                      required("issued_at_ms", &OfficialRelayNodeCert::issued_at_ms),
                      required("expires_at_ms", &OfficialRelayNodeCert::expires_at_ms),
                      required("signature_hex", &OfficialRelayNodeCert::signature_hex))

std::string OfficialRelayNodeCert::canonical_payload() const {
  std::string out(kCanonicalLabel);
  for (const std::string* part : {&node_id, &display_name, &region, &ws_url, &node_pubkey_hex}) {
    out += ':';
    out += *part;
  }
  out += ':';
  out += std::to_string(issued_at_ms);
  out += ':';
  out += std::to_string(expires_at_ms);
  return out;
}

std::expected<void, std::string> OfficialRelayNodeCert::verify_with_authority_pubkey(
    std::string_view authority_pubkey_hex, std::uint64_t now_ms) const {
  if (!within_validity_window(issued_at_ms, expires_at_ms, now_ms))
    return std::unexpected("official relay certificate expired or not yet valid");
  return verify_authority_signature(authority_pubkey_hex, signature_hex, canonical_payload(),
                                    "invalid official relay Ed25519 signature");
}

std::vector<OfficialRelayNodeCert> retain_verified_official_relay_certs(std::vector<OfficialRelayNodeCert> certs,
                                                                        std::string_view authority_pubkey_hex,
                                                                        std::uint64_t now_ms) {
  std::erase_if(certs, [&](const OfficialRelayNodeCert& c) {
    return !c.verify_with_authority_pubkey(authority_pubkey_hex, now_ms).has_value();
  });
  return certs;
}

}  // namespace wevi_proto::cloud
