// HMAC-SHA256 of bytes as hex text (RFC 2104 with a 64-byte block).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wevi_proto::cloud {

// Key first, then message; neither trimmed, both may be empty. A key longer
// than 64 bytes stands for its SHA-256 digest. 64 lower-case hex digits.
std::string hmac_sha256_hex(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace wevi_proto::cloud
