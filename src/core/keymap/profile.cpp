#include "core/keymap/profile.hpp"

#include <fmt/format.h>

#include "core/keymap/package_name.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_core::input {

using error::WeviError;

std::expected<void, WeviError> KeymapProfile::validate() const {
  auto invalid = [](std::string message) {
    return std::unexpected(WeviError(WeviError::InvalidConfig{std::move(message)}));
  };
  if (schema_version != kKeymapSchemaVersion)
    return invalid(fmt::format("unsupported keymap schema version {} (expected 1)", schema_version));
  if (auto name = keymap::sanitize_package_name(package_name); !name) return std::unexpected(std::move(name.error()));
  if (bindings.empty()) return invalid("keymap profile must contain at least one binding");
  for (std::size_t n = 0; n < bindings.size(); ++n) {
    if (wevi_proto::unicode::trim_white_space(bindings[n].trigger).empty())
      return invalid(fmt::format("binding #{} has an empty trigger", n));
    if (auto ok = bindings[n].action.validate_normalized(); !ok)
      return invalid(fmt::format("binding #{}: {}", n, ok.error().to_string()));
  }
  return {};
}

using namespace wevi_proto::json;
WEVI_JSON_RECORD_IMPL(KeyBindingEntry, "KeyBindingEntry", Positional::Yes,
                      required("trigger", &KeyBindingEntry::trigger), required("action", &KeyBindingEntry::action))
WEVI_JSON_RECORD_IMPL(KeymapProfile, "KeymapProfile", Positional::Yes,
                      required("schema_version", &KeymapProfile::schema_version),
                      required("package_name", &KeymapProfile::package_name),
                      required("display_name", &KeymapProfile::display_name),
                      required("bindings", &KeymapProfile::bindings))

}  // namespace wevi_core::input
