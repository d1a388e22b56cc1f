// The five built-in keymap presets for common game genres: "open_world",
// "moba", "fps", "card" and "idle", in that order.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "core/error/wevi_error.hpp"
#include "core/keymap/profile.hpp"

namespace wevi_core::keymap {

struct BuiltinProfileInfo {
  std::string_view id;
  std::string_view name;  // the profile's display name
  std::string_view description;
};

// All presets in preset order.
std::span<const BuiltinProfileInfo> builtin_profile_infos();
// The preset whose id equals `id` exactly.
std::optional<BuiltinProfileInfo> builtin_profile_info(std::string_view id);

// A new profile of the preset for the cleaned package name; InvalidConfig
// for an unknown id (checked first) or a refused package name.
error::Result<input::KeymapProfile> builtin_profile(std::string_view id, std::string_view package_name);

}  // namespace wevi_core::keymap
