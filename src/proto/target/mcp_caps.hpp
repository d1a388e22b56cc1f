// What the host's owner lets AI agents do on a target, and which agent
// features the target offers; with the controller's advance check of an
// agent's scope against it. The host checks its own settings again when the
// agent's request arrives, so this record is a preview, not the only guard.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json/decl.hpp"

namespace wevi_proto {

// The permissions are published independently of `mcp_allowed`; readers
// test `mcp_allowed` first. The `supports_` members read as false when
// missing; the hint is left out when absent.
struct McpTargetCapabilities {
  bool mcp_allowed = false;
  bool allow_terminal_exec = false;   // scope "terminal_exec"
  bool allow_file_read = false;       // scope "file_read"
  bool allow_file_write = false;      // scope "file_write"
  bool allow_screen_capture = false;  // scope "screen_capture"
  bool allow_gui_input = false;       // scope "gui_input"
  bool supports_input_ack = false;
  bool supports_a11y_tree = false;  // the UI-tree tools need it
  bool supports_system_lock = false;
  bool supports_unlock_channel = false;
  bool supports_action_sequence = false;
  // Which OS permissions or components the host lacks and how to supply
  // them; kept as sent, never parsed.
  std::optional<std::string> missing_permissions_hint;
  friend bool operator==(const McpTargetCapabilities&, const McpTargetCapabilities&) = default;
};
WEVI_JSON_RECORD(McpTargetCapabilities);

// The owner's MCP switches as the local host keeps them.
struct McpOwnerSettings {
  bool mcp_allowed = false;
  bool allow_terminal_exec = false;
  bool allow_file_read = false;
  bool allow_file_write = false;
  bool allow_screen_capture = false;
  bool allow_gui_input = false;
};

// The record a Linux host publishes for each of its desktop targets: the
// owner's settings, screen capture and GUI input granted only where the
// platform's probe found them working, and a hint naming what is missing.
McpTargetCapabilities linux_host_mcp_capabilities(const McpOwnerSettings& settings, bool screen_capture_works,
                                                  bool gui_input_works);

// Why the controller refuses an agent's call before sending it to the host.
struct McpScopeRefusal {
  std::string code;  // "MCP_SCOPE_DENIED"
  std::string message;
  friend bool operator==(const McpScopeRefusal&, const McpScopeRefusal&) = default;
};

// The scope check: passes when the target carries no MCP record (the host
// alone decides) and for scope names other than the five permission scopes;
// refuses every scope while `mcp_allowed` is false, and a permission scope
// whose member is false.
std::expected<void, McpScopeRefusal> check_mcp_scope(const std::optional<McpTargetCapabilities>& mcp,
                                                     std::string_view scope);

}  // namespace wevi_proto
