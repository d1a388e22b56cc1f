#pragma once
// Structured tool errors and MCP tool results. Every failure of tool work is a
// `McpStructuredError`; the JSON-RPC front renders failures and successes as MCP tool
// results ({"content", "isError", "structuredContent"}).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wevi_zivara::mcp_core {

struct McpStructuredError {
  std::string code;
  std::string message;
  bool retryable = false;
  bool dirty = false;
  std::optional<nlohmann::json> details;

  // An error without details.
  static McpStructuredError new_error(std::string code, std::string message, bool retryable, bool dirty);
  // The same error with its details replaced by `value`.
  McpStructuredError with_details(nlohmann::json value) &&;
  // Classifies an error text of the controller client, a host backend or a host adapter.
  // `dirty` is used only for a lost session and the generic failure.
  static McpStructuredError from_backend_err(std::string_view text, bool dirty);

  // {"code", "details" (only when present), "dirty", "message", "retryable"}.
  nlohmann::json to_json() const;
  // The failure tool result; "did_you_mean" and "snapshot_token" of object details are
  // copied to the top of the payload.
  nlohmann::json to_mcp_tool_result() const;

  friend bool operator==(const McpStructuredError&, const McpStructuredError&) = default;
};

// The success tool result; a value with "mime_type" "image/png" and a string
// "image_base64" sends the picture once, as an image block.
nlohmann::json wrap_ok_tool_result(nlohmann::json value);

// The indented text of a value: two spaces per level, members in byte order of their
// names, no final line feed. Invalid UTF-8 is written with replacement characters.
std::string indented_json(const nlohmann::json& value);

}  // namespace wevi_zivara::mcp_core
