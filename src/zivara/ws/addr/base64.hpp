#pragma once
// Base64 as the whole system uses it: standard alphabet with padding when
// encoding; lenient when decoding (both alphabets, white space and '=' are
// skipped anywhere, trailing bits dropped).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wevi_zivara::ws {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// The URL-safe alphabet of RFC 4648 ('-' and '_'), without padding: tokens
// that travel in JSON and URLs (24 bytes give exactly 32 characters).
std::string base64_url_encode_unpadded(std::span<const std::uint8_t> bytes);

// None when the text holds a byte outside the accepted set. Skipped: tab,
// line feed, form feed, carriage return, space, '=' (not vertical tab).
// '+' and '-' both mean 62, '/' and '_' both mean 63.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace wevi_zivara::ws
