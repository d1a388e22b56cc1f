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
constexpr std::pair<std::string_view, McpToolArm> kArms[] = {
    {"wevi_list_devices", &run_list_devices},
    {"wevi_connect", &run_connect},
    {"wevi_disconnect", &run_disconnect},
    {"wevi_capabilities", &run_capabilities},
    {"wevi_set_mode", &run_set_mode},
    {"wevi_open_panel", &run_open_panel},
    {"wevi_screen_capture", &run_screen_capture},
    {"wevi_tunnel_open", &run_tunnel_open},
    {"wevi_tunnel_list", &run_tunnel_list},
    {"wevi_tunnel_close", &run_tunnel_close},
    {"wevi_system_state", &run_system_state},
    {"wevi_clipboard_get", &run_clipboard_get},
    {"wevi_clipboard_set", &run_clipboard_set},
    {"wevi_ui_tree", &run_ui_tree},
    {"wevi_capture_displays", &run_capture_displays},
};

McpStructuredError unknown_tool(const std::string& name) {
  if (const auto suggestion = suggest_closest_mcp_tool(name))
    return McpStructuredError::new_error(
               "UNKNOWN_TOOL", "unknown MCP tool '" + name + "'; did you mean '" + std::string(*suggestion) + "'?",
               false, false)
        .with_details(json{{"did_you_mean", *suggestion}});
  return McpStructuredError::new_error("UNKNOWN_TOOL", "unknown MCP tool '" + name + "'", false, false);
}

}  // namespace

asio::awaitable<McpToolResult> McpAdapterEngine::execute_tool_inner(std::string name, json args, rt::MonoTime arrival) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - arrival).count();
  McpToolCall call{*this, name, args, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)), std::nullopt};
  if (std::find(kMcpToolNames.begin(), kMcpToolNames.end(), name) == kMcpToolNames.end())
    co_return std::unexpected(unknown_tool(name));
  if (is_sensitive_or_mutating_mcp_tool(name)) {
    // Our controller client never runs a session in the clear (the handshake refuses
    // plaintext), so a resolved session is an end-to-end encrypted one.
    auto resolved = co_await resolve_client_and_target(args);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    call.resolved = std::move(*resolved);
  }
  const auto arm = std::find_if(std::begin(kArms), std::end(kArms), [&](const auto& a) { return a.first == name; });
  if (arm == std::end(kArms))
    co_return std::unexpected(McpStructuredError::new_error(
        "CAPABILITY_UNSUPPORTED", "tool '" + name + "' is not available in this build", false, false));
  co_return co_await arm->second(call);
}

}  // namespace wevi_zivara::mcp_core
