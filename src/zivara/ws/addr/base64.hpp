#pragma once
// Base64 as the whole system uses it: standard alphabet with padding when
// encoding; lenient when decoding (both alphabets, white space and '=' are
// skipped anywhere, trailing bits dropped).
//
// The `_into` forms write into the caller's memory: file chunks pass
// through here, and a fresh buffer per chunk costs as much as the coding.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wevi_zivara::ws {

// Characters of the padded encoding of `bytes` bytes.
constexpr std::size_t base64_encoded_size(std::size_t bytes) { return (bytes + 2) / 3 * 4; }
// Bytes that decoding `chars` characters can give at most.
constexpr std::size_t base64_decoded_bound(std::size_t chars) { return chars / 4 * 3 + 2; }

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Writes the padded encoding at `out`, which holds base64_encoded_size(bytes.size()) characters.
void base64_encode_into(std::span<const std::uint8_t> bytes, char* out);
// The URL-safe alphabet of RFC 4648 ('-' and '_'), without padding: tokens
// that travel in JSON and URLs (24 bytes give exactly 32 characters).
std::string base64_url_encode_unpadded(std::span<const std::uint8_t> bytes);

// None when the text holds a byte outside the accepted set. Skipped: tab,
// line feed, form feed, carriage return, space, '=' (not vertical tab).
// '+' and '-' both mean 62, '/' and '_' both mean 63.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// The same into `out`, which holds base64_decoded_bound(text.size()) bytes:
// the count written, none for a bad byte (`out` then holds garbage).
std::optional<std::size_t> base64_decode_into(std::string_view text, std::uint8_t* out);

}  // namespace wevi_zivara::ws
