/*
 * Decodes a hex key and signature, checks them over a record's canonical text and turns the first
 * failure into an error text. The caller tests the validity window and its own fields beforehand.
 */
#include "proto/cloud/authority.hpp"

#include "proto/cloud/ed25519.hpp"
#include "proto/cloud_util/hex_decode.hpp"

namespace wevi_proto::cloud {

std::expected<void, std::string> verify_authority_signature(std::string_view authority_pubkey_hex,
                                                            std::string_view signature_hex,
                                                            std::string_view canonical_text,
                                                            std::string_view record_prefix) {
  const auto key = hex_decode_32(authority_pubkey_hex);
  if (!key) return std::unexpected(key.error());
  const auto signature = hex_decode_64(signature_hex);
  if (!signature) return std::unexpected(signature.error());
  // Views the text's bytes without copying, so they need to last only for this call.
  const std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(canonical_text.data()),
                                              canonical_text.size());
  const auto verified = ed25519_verify(*key, *signature, message);
  if (verified) return {};
  const std::string cause = std::string(": signature error: ") + std::string(ed25519_fault_text(verified.error()));
  // Only an undecodable key is blamed on the key; a scalar or equation fault gets the record's
  // prefix.
  if (verified.error() == Ed25519Fault::BadPoint) return std::unexpected("bad authority pubkey" + cause);
  return std::unexpected(std::string(record_prefix) + cause);
}

}  // namespace wevi_proto::cloud
