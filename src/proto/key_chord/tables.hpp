// The constant tables of the key-chord parser (internal).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/key_chord/key_chord.hpp"

namespace wevi_proto::key_chord::detail {

// Exact lookups on already normalised text.
std::optional<std::uint8_t> modifier_bit(std::string_view lower_name);
std::optional<std::string_view> named_action(std::string_view normalised);
std::optional<BaseKey> one_character_key(char c);
std::optional<BaseKey> named_key(std::string_view normalised);

}  // namespace wevi_proto::key_chord::detail
