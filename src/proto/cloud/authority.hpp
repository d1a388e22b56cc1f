// The checks shared by the records that the cloud authority signs (device
// leases, official relay certificates, endpoint directives).
//
// A verifier tests, in this order, and reports the first failure:
//   1. the validity window, issued_at_ms <= now < expires_at_ms;
//   2. checks of its own record, if any;
//   3. then verify_authority_signature: the authority key (hex_decode_32),
//      the signature (hex_decode_64), the key as a point, S below the group
//      order, and the equation over the record's canonical text.
// The authority key always comes from the caller (the pinned key), never
// from the reply that carried the record.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wevi_proto::cloud {

// Unsigned milliseconds since the Unix epoch; the end is exclusive.
constexpr bool within_validity_window(std::uint64_t issued_at_ms, std::uint64_t expires_at_ms, std::uint64_t now_ms) {
  return issued_at_ms <= now_ms && now_ms < expires_at_ms;
}

// Errors: the hex decoders' texts unchanged, then
// "bad authority pubkey: signature error: Cannot decompress Edwards point",
// "<record_prefix>: signature error: Cannot use scalar with high-bit set",
// "<record_prefix>: signature error: Verification equation was not satisfied".
std::expected<void, std::string> verify_authority_signature(std::string_view authority_pubkey_hex,
                                                            std::string_view signature_hex,
                                                            std::string_view canonical_text,
                                                            std::string_view record_prefix);

}  // namespace wevi_proto::cloud
