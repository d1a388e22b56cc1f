// Hexadecimal text of bytes: the one hex form of stored files and wire
// values (always lower case).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wevi_proto::cloud {

// Two lower-case digits per byte, most significant first, no separators.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);

}  // namespace wevi_proto::cloud
