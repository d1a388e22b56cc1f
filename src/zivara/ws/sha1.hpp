#pragma once
// SHA-1 (FIPS 180-4), only for the WebSocket accept key.
#include <array>
#include <cstdint>
#include <string_view>

namespace wevi_zivara::ws {

std::array<std::uint8_t, 20> sha1(std::string_view data);

}  // namespace wevi_zivara::ws
