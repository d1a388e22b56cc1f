// Ed25519 verification (RFC 8032: no context, no prehash, cofactorless) that
// tells apart why a signature fails, for every verifier of this program.
//
// Checks run in this order:
//   1. the 32 key bytes decode as a point (RFC 8032 section 5.1.3: y below
//      p, x^2 a square, no "negative zero" x);
//   2. the signature's S half (last 32 bytes, little-endian) is below the
//      group order L;
//   3. [S]B - [k]A encodes to R, with k = SHA-512(R || A || message) mod L.
// Small-order keys and R values are not refused on their own: signed cloud
// records are checked that way. Identity keys (hosts, controllers) go through
// ed25519_identity_key_usable as well, since a small-order key lets anyone
// sign: with the key 0100...00, R = identity and S = 0 verify every message.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace wevi_proto::cloud {

enum class Ed25519Fault : std::uint8_t {
  BadPoint,     // "Cannot decompress Edwards point"
  ScalarRange,  // "Cannot use scalar with high-bit set"
  Equation,     // "Verification equation was not satisfied"
};

// The fault's text, as the verifiers' error texts quote it.
std::string_view ed25519_fault_text(Ed25519Fault fault);

// Step 1 alone.
bool ed25519_point_decodes(std::span<const std::uint8_t, 32> public_key);

// True for the eight points of small order in any of their encodings,
// the non-canonical ones (y at or above p, the sign bit set on x = 0)
// included, so that the answer does not hang on the decoder's rules.
bool ed25519_small_order(std::span<const std::uint8_t, 32> public_key);

// Step 1 and not of small order: what a host or controller identity key
// must be to be pinned, enrolled or trusted for a transcript signature.
bool ed25519_identity_key_usable(std::span<const std::uint8_t, 32> public_key);

// Steps 1 to 3; the message is the bytes themselves, not a digest.
std::expected<void, Ed25519Fault> ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                                                 std::span<const std::uint8_t, 64> signature,
                                                 std::span<const std::uint8_t> message);

}  // namespace wevi_proto::cloud
