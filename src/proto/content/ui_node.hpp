// One element of a target's accessibility tree, as the flat "nodes" list of
// the ui_tree_snapshot event carries it; the tree's shape is in `depth`.
//
// JSON: keys in declaration order; "title" and "value" are left out when
// empty. "id", "role" and "bounds" are required, the rest default to empty,
// false and 0; no key takes null. Also read as an array of 5 to 9 elements.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "proto/json/decl.hpp"

namespace wevi_proto {

// A node's rectangle in pixels of the inspected monitor; x and y may be
// negative. JSON: an array of exactly four integers [x, y, width, height].
struct UiBounds {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const UiBounds&, const UiBounds&) = default;
};
bool json_read(json::Reader& r, UiBounds& v);
void json_write(json::Writer& w, const UiBounds& v);
void json_value(nlohmann::json& out, const UiBounds& v);
void json_debug(std::string& out, const UiBounds& v);  // [x, y, width, height]

struct UiNodeSummary {
  std::string id;     // opaque, assigned by the inspecting host
  std::string role;   // opaque role name
  std::string title;  // visible label; empty when none
  std::string value;  // current value; empty when none
  UiBounds bounds;
  bool enabled = false;
  bool focused = false;
  bool clickable = false;
  std::uint8_t depth = 0;  // nesting depth in the tree
  friend bool operator==(const UiNodeSummary&, const UiNodeSummary&) = default;
};
WEVI_JSON_RECORD(UiNodeSummary);

}  // namespace wevi_proto
