// Reading hex text back into bytes: the counterpart of hex_encode for stored
// files and wire values, which may carry digits of either case and white
// space at both ends.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace wevi_proto::cloud {

// Unicode White_Space is removed from both ends; what remains must be an even
// number of bytes, each pair two digits 0-9, a-f or A-F (no "0x", no
// separators). Errors, in the order they are tested:
//   "odd hex length"            the trimmed text has an odd byte count;
//   "invalid hex char '<c>'"    the first offending byte, shown as the
//                               character whose code point is the byte value.
// Blank or empty input gives no bytes and no error. On failure the bytes
// decoded so far are wiped (vault key files are read through here).
std::expected<std::vector<std::uint8_t>, std::string> hex_decode_vec(std::string_view text);

// As hex_decode_vec, then exactly 32 (64) bytes, or "expected 32-byte hex
// string" ("expected 64-byte hex string"). Ed25519 public keys are read with
// hex_decode_32 and Ed25519 signatures with hex_decode_64.
std::expected<std::array<std::uint8_t, 32>, std::string> hex_decode_32(std::string_view text);
std::expected<std::array<std::uint8_t, 64>, std::string> hex_decode_64(std::string_view text);

}  // namespace wevi_proto::cloud
