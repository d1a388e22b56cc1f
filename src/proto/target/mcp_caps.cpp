#include "proto/target/mcp_caps.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto {

using namespace wevi_proto::json;

using Mcp = McpTargetCapabilities;
WEVI_JSON_RECORD_IMPL(
    McpTargetCapabilities, "McpTargetCapabilities", Positional::Yes, required("mcp_allowed", &Mcp::mcp_allowed),
    required("allow_terminal_exec", &Mcp::allow_terminal_exec), required("allow_file_read", &Mcp::allow_file_read),
    required("allow_file_write", &Mcp::allow_file_write), required("allow_screen_capture", &Mcp::allow_screen_capture),
    required("allow_gui_input", &Mcp::allow_gui_input),
    defaulted("supports_input_ack", &Mcp::supports_input_ack, false),
    defaulted("supports_a11y_tree", &Mcp::supports_a11y_tree, false),
    defaulted("supports_system_lock", &Mcp::supports_system_lock, false),
    defaulted("supports_unlock_channel", &Mcp::supports_unlock_channel, false),
    defaulted("supports_action_sequence", &Mcp::supports_action_sequence, false),
    defaulted("missing_permissions_hint", &Mcp::missing_permissions_hint, std::nullopt, Emit::OmitIfAbsent))

McpTargetCapabilities linux_host_mcp_capabilities(const McpOwnerSettings& settings, bool screen_capture_works,
                                                  bool gui_input_works) {
  McpTargetCapabilities caps;
  caps.mcp_allowed = settings.mcp_allowed;
  caps.allow_terminal_exec = settings.allow_terminal_exec;
  caps.allow_file_read = settings.allow_file_read;
  caps.allow_file_write = settings.allow_file_write;
  caps.allow_screen_capture = settings.allow_screen_capture && screen_capture_works;
  caps.allow_gui_input = settings.allow_gui_input && gui_input_works;
  caps.supports_input_ack = true;
  caps.supports_action_sequence = gui_input_works;
  if (!screen_capture_works || !gui_input_works) {
    std::string items;
    if (!screen_capture_works) items = "screen capture inactive (install libX11 or grim)";
    if (!gui_input_works) {
      if (!items.empty()) items += "; ";
      items +=
          "GUI input unavailable (grant /dev/uinput via `sudo usermod -aG input $USER` and re-login, or install "
          "libxtst6 / ydotool)";
    }
    caps.missing_permissions_hint = "Linux desktop: " + items + " (Zivara Terminal & File Transfer remain available)";
  }
  return caps;
}

std::expected<void, McpScopeRefusal> check_mcp_scope(const std::optional<McpTargetCapabilities>& mcp,
                                                     std::string_view scope) {
  if (!mcp) return {};
  if (!mcp->mcp_allowed)
    return std::unexpected(
        McpScopeRefusal{"MCP_SCOPE_DENIED", "controlled host has not enabled AI MCP control in Settings & security"});
  static constexpr std::pair<std::string_view, bool Mcp::*> kScopes[] = {
      {"terminal_exec", &Mcp::allow_terminal_exec}, {"file_read", &Mcp::allow_file_read},
      {"file_write", &Mcp::allow_file_write},       {"screen_capture", &Mcp::allow_screen_capture},
      {"gui_input", &Mcp::allow_gui_input},
  };
  for (const auto& [name, member] : kScopes) {
    if (name != scope) continue;
    if ((*mcp).*member) return {};
    return std::unexpected(McpScopeRefusal{
        "MCP_SCOPE_DENIED", "controlled host has not granted MCP permission '" + std::string(scope) + "'"});
  }
  return {};
}

}  // namespace wevi_proto
