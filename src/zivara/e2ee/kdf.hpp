#pragma once
// HKDF-SHA256 (RFC 5869) and SHA-256; HMAC-SHA256 hex is the shared one of proto/cloud_util.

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

std::optional<Digest> sha256(ByteView message);

}  // namespace wevi_zivara::e2ee
