// Keymap profiles: for one application package, bindings from controller
// inputs (keys, mouse buttons, mouse movement) to touch gestures. Profiles
// are built from the built-in presets and written as JSON for the UI:
//   {"schema_version":1,"package_name":"..","display_name":"..",
//    "bindings":[{"trigger":"KeyW/KeyA/KeyS/KeyD","action":{"kind":..}}]}
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error/wevi_error.hpp"
#include "core/input/domain_event.hpp"
#include "proto/json/decl.hpp"

namespace wevi_core::input {

struct KeyBindingEntry {
  std::string trigger;  // opaque controller input name; not blank
  InputDomainEvent action;
  friend bool operator==(const KeyBindingEntry&, const KeyBindingEntry&) = default;
};
WEVI_JSON_RECORD(KeyBindingEntry);

inline constexpr std::uint32_t kKeymapSchemaVersion = 1;

struct KeymapProfile {
  std::uint32_t schema_version = kKeymapSchemaVersion;
  std::string package_name;
  std::string display_name;               // not validated
  std::vector<KeyBindingEntry> bindings;  // a binding's number is its position from 0

  // Schema version, package name, at least one binding, then each binding's
  // trigger and action in order; the first failure as InvalidConfig.
  std::expected<void, error::WeviError> validate() const;

  friend bool operator==(const KeymapProfile&, const KeymapProfile&) = default;
};
WEVI_JSON_RECORD(KeymapProfile);

}  // namespace wevi_core::input
