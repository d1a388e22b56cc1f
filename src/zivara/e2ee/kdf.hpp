#pragma once
// HKDF-SHA256 (RFC 5869), HMAC-SHA256 (RFC 2104) and SHA-256.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "zivara/e2ee/bytes.hpp"

namespace wevi_zivara::e2ee {

using Digest = std::array<std::uint8_t, 32>;

// HKDF-Extract: HMAC-SHA256 keyed with the salt over the input key material.
std::optional<Key32> hkdf_extract(ByteView salt, ByteView ikm);

// HKDF-Expand of `out.size()` bytes (at most 255 * 32) with one info label.
bool hkdf_expand(KeyView prk, ByteView info, std::span<std::uint8_t> out);

std::optional<Digest> hmac_sha256(ByteView key, ByteView message);

// HMAC-SHA256 as 64 lower-case hex digits; none only when the library fails.
std::optional<std::string> hmac_sha256_hex(ByteView key, ByteView message);

std::optional<Digest> sha256(ByteView message);

}  // namespace wevi_zivara::e2ee
