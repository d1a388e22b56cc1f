#pragma once
// The tools' arms and what the dispatcher hands each one. Within this module only.

#include <chrono>
#include <cstdint>
#include <expected>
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
  // The pair the call works on: resolved by the encryption gate (gated tools), else by the
  // tool through `resolve_call_target`.
  std::optional<McpResolvedTarget> resolved;
  // When the call arrived.
  rt::MonoTime arrival{};
};

using McpToolArm = asio::awaitable<McpToolResult> (*)(McpToolCall& call);

// Fills `call.resolved` unless the gate already did: every tool resolves through here, so
// the dispatcher sees from it whether the resolution dialled (dispatcher.cpp).
asio::awaitable<std::expected<void, McpStructuredError>> resolve_call_target(McpToolCall& call);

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
// Waiting for a UI element and acting on one (ui_wait.cpp, semantic_act.cpp).
asio::awaitable<McpToolResult> run_wait_ui(McpToolCall& call);
asio::awaitable<McpToolResult> run_semantic_act(McpToolCall& call);
// Screen capture (screen_tool.cpp).
asio::awaitable<McpToolResult> run_screen_capture(McpToolCall& call);

// Pointer and scroll input (pointer_tools.cpp).
asio::awaitable<McpToolResult> run_pointer_action(McpToolCall& call);
asio::awaitable<McpToolResult> run_scroll(McpToolCall& call);
// A batch of GUI steps (action_sequence.cpp).
asio::awaitable<McpToolResult> run_action_sequence(McpToolCall& call);

// File tools (fs_tools.cpp).
asio::awaitable<McpToolResult> run_fs_list(McpToolCall& call);
asio::awaitable<McpToolResult> run_fs_stat(McpToolCall& call);
asio::awaitable<McpToolResult> run_fs_mkdir(McpToolCall& call);
asio::awaitable<McpToolResult> run_fs_delete(McpToolCall& call);
asio::awaitable<McpToolResult> run_fs_read_text(McpToolCall& call);
asio::awaitable<McpToolResult> run_fs_write_text(McpToolCall& call);
asio::awaitable<McpToolResult> run_fs_upload(McpToolCall& call);
asio::awaitable<McpToolResult> run_fs_download(McpToolCall& call);

// Command and terminal tools (exec_tools.cpp, term_tools.cpp).
asio::awaitable<McpToolResult> run_exec_command(McpToolCall& call);
asio::awaitable<McpToolResult> run_term_list(McpToolCall& call);
asio::awaitable<McpToolResult> run_term_open(McpToolCall& call);
asio::awaitable<McpToolResult> run_term_write(McpToolCall& call);
asio::awaitable<McpToolResult> run_term_read(McpToolCall& call);
asio::awaitable<McpToolResult> run_term_signal(McpToolCall& call);
asio::awaitable<McpToolResult> run_term_resize(McpToolCall& call);
asio::awaitable<McpToolResult> run_term_close(McpToolCall& call);
// Keyboard, paste, release and system-action tools (key_tools.cpp).
asio::awaitable<McpToolResult> run_keyboard_type(McpToolCall& call);
asio::awaitable<McpToolResult> run_paste_text(McpToolCall& call);
asio::awaitable<McpToolResult> run_keyboard_key(McpToolCall& call);
asio::awaitable<McpToolResult> run_release_inputs(McpToolCall& call);
asio::awaitable<McpToolResult> run_system_act(McpToolCall& call);
// "timing_ms" of the command and terminal-write results: "validate" from the call,
// "total" from its arrival until now.
nlohmann::json tool_timing_json(const McpToolCall& call, std::chrono::nanoseconds ipc, std::uint64_t inject_ms,
                                std::uint64_t settle_ms);
std::uint64_t whole_ms(std::chrono::nanoseconds d);

}  // namespace wevi_zivara::mcp_core
