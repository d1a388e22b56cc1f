#pragma once
// Whether 32 bytes are the encoding of a point on the Ed25519 curve (RFC 8032 5.1.3):
// y below the field prime, x recoverable, and no negative zero x. Identity keys that fail
// this could never verify a signature, so stores refuse them.

#include <cstdint>
#include <span>

namespace wevi_zivara::vault_stores {

bool is_valid_ed25519_point(std::span<const std::uint8_t, 32> encoded);

}  // namespace wevi_zivara::vault_stores
