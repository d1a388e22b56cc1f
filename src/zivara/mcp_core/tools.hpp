#pragma once
// The tools' arms and what the dispatcher hands each one. Within this module only.

#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zivara/mcp_core/engine.hpp"

namespace wevi_zivara::mcp_core {

struct McpToolCall {
  McpAdapterEngine& engine;
  const std::string& name;
  const nlohmann::json& args;
  // Whole milliseconds from the call's arrival to the start of the tool.
  std::uint64_t validate_ms = 0;
  // The pair the encryption gate resolved (gated tools only): the tool works on it
  // rather than resolving again.
  std::optional<McpResolvedTarget> resolved;
};

using McpToolArm = asio::awaitable<McpToolResult> (*)(McpToolCall& call);

// Device and session tools (device_tools.cpp).
asio::awaitable<McpToolResult> run_list_devices(McpToolCall& call);
asio::awaitable<McpToolResult> run_connect(McpToolCall& call);
asio::awaitable<McpToolResult> run_capabilities(McpToolCall& call);
asio::awaitable<McpToolResult> run_disconnect(McpToolCall& call);
asio::awaitable<McpToolResult> run_set_mode(McpToolCall& call);
asio::awaitable<McpToolResult> run_open_panel(McpToolCall& call);

// Port-forward tools (tunnel_tools.cpp).
asio::awaitable<McpToolResult> run_tunnel_open(McpToolCall& call);
asio::awaitable<McpToolResult> run_tunnel_list(McpToolCall& call);
asio::awaitable<McpToolResult> run_tunnel_close(McpToolCall& call);
// System state and clipboard tools (state_tools.cpp).
asio::awaitable<McpToolResult> run_system_state(McpToolCall& call);
asio::awaitable<McpToolResult> run_clipboard_get(McpToolCall& call);
asio::awaitable<McpToolResult> run_clipboard_set(McpToolCall& call);
// UI tree and display tools (ui_tools.cpp).
asio::awaitable<McpToolResult> run_ui_tree(McpToolCall& call);
asio::awaitable<McpToolResult> run_capture_displays(McpToolCall& call);
// Screen capture (screen_tool.cpp).
asio::awaitable<McpToolResult> run_screen_capture(McpToolCall& call);

}  // namespace wevi_zivara::mcp_core
