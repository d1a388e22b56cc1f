#pragma once
// JSON text helpers of the stores: lists and maps read one member at a time, so that one
// member of the wrong shape costs only itself. (The indented form of compact text is
// json::indent_text.)

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wevi_zivara::vault_stores {

// The raw text of each element of a JSON array (views into `text`), or none when `text`
// is not one syntactically valid JSON array.
std::optional<std::vector<std::string_view>> split_array_elements(std::string_view text);

// The decoded key and raw value text of each member of a JSON object, in text order
// (repeated keys included), or none when `text` is not one syntactically valid object.
std::optional<std::vector<std::pair<std::string, std::string_view>>> split_object_members(std::string_view text);

}  // namespace wevi_zivara::vault_stores
