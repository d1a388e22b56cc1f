// What the graphical application shows of the MCP gateway and the switches the user
// holds agents back with: the gateway status (with ready-to-paste client
// configurations), allow-agents-to-operate, the per-host and global pause, and the
// per-host control states. None of them fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ipc/dispatcher.hpp"
#include "app/state/app_state.hpp"
#include "zivara/mcp_core/engine.hpp"

namespace wevi_zivara_app_lib::mcp {

inline constexpr std::string_view kMcpProtocolVersion = "2025-03-26";

struct ZivaraMcpGatewayStatus {
  bool running = false;  // the endpoint has a port and the gateway is switched on
  std::uint16_t port = 0;
  std::string http_url;
  std::string protocol_version{kMcpProtocolVersion};
  std::uint64_t tool_count = 0;
  bool allow_agent_operate = true;
  std::string stdio_config_json;
  std::string http_config_json;
};

// The object with its keys in the order above.
std::string gateway_status_json_text(const ZivaraMcpGatewayStatus& status);

// Creates ".mcp_token" when it is missing. Without an engine the switch shows the
// value stored in "mcp_policy.json".
ZivaraMcpGatewayStatus get_mcp_gateway_status(ZivaraAppState& state);
// Through the engine when one runs; else stored in "mcp_policy.json", which the engine
// starts with.
ZivaraMcpGatewayStatus set_mcp_allow_operate(bool allow, ZivaraAppState& state);
// Through the engine when one runs. Without one, the global pause ("__global__", "*"
// or a blank id) is stored and answered; a host's pause changes nothing and answers
// paused false.
wevi_zivara::mcp_core::McpSessionTriad set_mcp_human_pause(std::string_view host_id, bool paused,
                                                           ZivaraAppState& state);
std::vector<nlohmann::json> get_mcp_control_states(ZivaraAppState& state);

// The status as the answer of an IPC command (the gateway switch answers it too).
ipc::Answer gateway_status_answer(ZivaraAppState& state);

// The IPC bodies of get_mcp_gateway_status, set_mcp_allow_operate and
// set_mcp_human_pause; false when the table lacks one of them.
bool install_gateway_adapters(ipc::Dispatcher& dispatcher);

}  // namespace wevi_zivara_app_lib::mcp
