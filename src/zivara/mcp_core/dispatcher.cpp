// The dispatcher frame: the end-to-end encryption gate, the dispatch by name over the
// catalogue's 41 tools and the answer to a name that matches none.
#include <algorithm>
#include <chrono>
#include <utility>

#include "zivara/client/client.hpp"
#include "zivara/mcp_core/catalogue.hpp"
#include "zivara/mcp_core/tools.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

// The tools built so far; every other catalogue name answers that it is not available.
// One entry a line from here on, so that tools added side by side merge line by line.
// clang-format off
constexpr std::pair<std::string_view, McpToolArm> kArms[] = {
    {"wevi_list_devices", &run_list_devices},
    {"wevi_connect", &run_connect},
    {"wevi_disconnect", &run_disconnect},
    {"wevi_capabilities", &run_capabilities},
    {"wevi_set_mode", &run_set_mode},
    {"wevi_open_panel", &run_open_panel},
    {"wevi_screen_capture", &run_screen_capture},
    {"wevi_pointer_action", &run_pointer_action},
    {"wevi_scroll", &run_scroll},
    {"wevi_fs_list", &run_fs_list},
    {"wevi_fs_stat", &run_fs_stat},
    {"wevi_fs_mkdir", &run_fs_mkdir},
    {"wevi_fs_delete", &run_fs_delete},
    {"wevi_fs_read_text", &run_fs_read_text},
    {"wevi_fs_write_text", &run_fs_write_text},
    {"wevi_fs_upload", &run_fs_upload},
    {"wevi_fs_download", &run_fs_download},
    {"wevi_exec_command", &run_exec_command},
    {"wevi_term_list", &run_term_list},
    {"wevi_term_open", &run_term_open},
    {"wevi_term_write", &run_term_write},
    {"wevi_term_read", &run_term_read},
    {"wevi_term_signal", &run_term_signal},
    {"wevi_term_resize", &run_term_resize},
    {"wevi_term_close", &run_term_close},
    {"wevi_keyboard_type", &run_keyboard_type},
    {"wevi_paste_text", &run_paste_text},
    {"wevi_keyboard_key", &run_keyboard_key},
    {"wevi_release_inputs", &run_release_inputs},
    {"wevi_system_act", &run_system_act},
    {"wevi_action_sequence", &run_action_sequence},
    {"wevi_tunnel_open", &run_tunnel_open},
    {"wevi_tunnel_list", &run_tunnel_list},
    {"wevi_tunnel_close", &run_tunnel_close},
    {"wevi_system_state", &run_system_state},
    {"wevi_clipboard_get", &run_clipboard_get},
    {"wevi_clipboard_set", &run_clipboard_set},
    {"wevi_ui_tree", &run_ui_tree},
    {"wevi_capture_displays", &run_capture_displays},
    {"wevi_wait_ui", &run_wait_ui},
    {"wevi_semantic_act", &run_semantic_act},
};
// clang-format on

McpStructuredError unknown_tool(const std::string& name) {
  if (const auto suggestion = suggest_closest_mcp_tool(name))
    return McpStructuredError::new_error(
               "UNKNOWN_TOOL", "unknown MCP tool '" + name + "'; did you mean '" + std::string(*suggestion) + "'?",
               false, false)
        .with_details(json{{"did_you_mean", *suggestion}});
  return McpStructuredError::new_error("UNKNOWN_TOOL", "unknown MCP tool '" + name + "'", false, false);
}

// A call that opened a session again says so, whether it then succeeded or not: the
// agent's earlier disconnect no longer holds, and tokens of the old session are void.
void mark_reconnected(McpToolResult& result) {
  if (result) {
    if (result->value.is_object()) result->value["reconnected"] = true;
    return;
  }
  std::optional<json>& details = result.error().details;
  if (!details) details = json::object();
  if (details->is_object()) (*details)["reconnected"] = true;
}

}  // namespace

asio::awaitable<std::expected<void, McpStructuredError>> resolve_call_target(McpToolCall& call) {
  if (call.resolved) co_return std::expected<void, McpStructuredError>{};
  auto resolved = co_await call.engine.resolve_client_and_target(call.args);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  call.resolved = std::move(*resolved);
  co_return std::expected<void, McpStructuredError>{};
}

asio::awaitable<McpToolResult> McpAdapterEngine::execute_tool_inner(std::string name, json args, rt::MonoTime arrival) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - arrival).count();
  McpToolCall call{*this, name, args, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)), std::nullopt};
  call.arrival = arrival;
  if (std::find(kMcpToolNames.begin(), kMcpToolNames.end(), name) == kMcpToolNames.end())
    co_return std::unexpected(unknown_tool(name));
  if (is_sensitive_or_mutating_mcp_tool(name)) {
    // Our controller client never runs a session in the clear (the handshake refuses
    // plaintext), so a resolved session is an end-to-end encrypted one.
    if (auto resolved = co_await resolve_call_target(call); !resolved)
      co_return std::unexpected(std::move(resolved.error()));
  }
  const auto arm = std::find_if(std::begin(kArms), std::end(kArms), [&](const auto& a) { return a.first == name; });
  if (arm == std::end(kArms))
    co_return std::unexpected(McpStructuredError::new_error(
        "CAPABILITY_UNSUPPORTED", "tool '" + name + "' is not available in this build", false, false));
  McpToolResult result = co_await arm->second(call);
  if (call.resolved && call.resolved->reconnected) mark_reconnected(result);
  co_return result;
}

}  // namespace wevi_zivara::mcp_core
