#pragma once
// The check of a tool call's arguments against the tool's own input schema in the
// catalogue, before the tool runs. Only the schema words the catalogue uses are known:
// "type" (one name), "properties", "required", "additionalProperties" (false or a
// schema), "minimum", "maximum", "enum", "items", "minItems" and "maxItems";
// "description" is ignored. Their meaning is JSON Schema's: an "integer" is any number
// without a fraction (2.0 included), bounds are inclusive, "additionalProperties" applies
// to members "properties" does not name.
//
// The schemas are compiled once, on first use, from `build_mcp_tool_definitions`.

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zivara/mcp_core/errors.hpp"

namespace wevi_zivara::mcp_core {

// Success, or INVALID_ARGUMENT naming the first offending field (its path in the
// message, e.g. 'steps[1].ms', and in the details' "field"). A name outside the
// catalogue passes: the dispatcher answers it. Accepted integers written with a fraction
// (7.0) are rewritten as integers, since the tools read integers only.
std::expected<void, McpStructuredError> check_tool_arguments(std::string_view tool, nlohmann::json& args);

}  // namespace wevi_zivara::mcp_core
