// Ed25519 verification (RFC 8032: no context, no prehash, cofactorless) that
// tells apart why a signature fails, for every verifier of this program.
//
// Checks run in this order:
//   1. the 32 key bytes decode as a point (RFC 8032 section 5.1.3: y below
//      p, x^2 a square, no "negative zero" x);
//   2. the signature's S half (last 32 bytes, little-endian) is below the
//      group order L;
//   3. [S]B - [k]A encodes to R, with k = SHA-512(R || A || message) mod L.
// Small-order keys and R values are not refused on their own.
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

// Steps 1 to 3; the message is the bytes themselves, not a digest.
std::expected<void, Ed25519Fault> ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                                                 std::span<const std::uint8_t, 64> signature,
                                                 std::span<const std::uint8_t> message);

}  // namespace wevi_proto::cloud
