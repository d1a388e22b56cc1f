#pragma once
// Arguments that a tool's input schema accepts, made from the schema itself: each
// required member with a value of its type (the last of an enumeration, the lower bound
// of a number, as many array items as the lower bound asks).
#include <string_view>

#include <nlohmann/json.hpp>

#include "zivara/mcp_core/catalogue.hpp"

namespace wevi_test::mcp_core {

inline nlohmann::json schema_sample(const nlohmann::json& s) {
  using nlohmann::json;
  if (s.contains("enum")) return s["enum"].back();
  const std::string type = s.value("type", "");
  if (type == "string") return "text";
  if (type == "boolean") return true;
  if (type == "integer") return s.contains("minimum") ? s["minimum"] : json(3);
  if (type == "number") return s.contains("minimum") ? s["minimum"] : json(2.5);
  if (type == "array") {
    json a = json::array();
    const std::size_t n = s.value("minItems", std::size_t{1});
    for (std::size_t i = 0; i < n; ++i) a.push_back(schema_sample(s.value("items", json::object())));
    return a;
  }
  if (type == "object") {
    json o = json::object();
    for (const auto& r : s.value("required", json::array()))
      o[r.get<std::string>()] = schema_sample(s["properties"][r]);
    return o;
  }
  return nullptr;
}

// The sample of a catalogue tool's arguments.
inline nlohmann::json tool_arguments_sample(std::string_view tool) {
  for (const auto& def : wevi_zivara::mcp_core::build_mcp_tool_definitions())
    if (def["name"] == tool) return schema_sample(def["inputSchema"]);
  return nlohmann::json::object();
}

}  // namespace wevi_test::mcp_core
