// Hosting of this computer switched on and off and watched, and the host's
// security options: the bodies of the hosting and host option commands, each
// answering the host status view.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/agent_host/views.hpp"
#include "app/commands/settings/settings_env.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kDefaultStopReason = "manual_emergency_stop";
inline constexpr std::string_view kDefaultDisconnectReason = "host_user_disconnect_session";

// The trimmed reason, or `fallback` when it is absent or blank.
std::string hosting_reason(std::optional<std::string_view> reason, std::string_view fallback);

// Throws out the connected controllers; hosting stays on (a listener lost
// while not paused is started again).
AgentHostStatusView disconnect_active_agent_sessions(ZivaraAppState& state, std::optional<std::string_view> reason,
                                                     const SettingsEnv& env);

// The switches given (absent ones kept), in this order: terminal, MCP, MCP
// terminal exec, file read, file write, screen capture, GUI input.
struct TerminalAndMcpOptions {
  std::optional<bool> allow_terminal, mcp_allowed, mcp_terminal_exec, mcp_file_read, mcp_file_write, mcp_screen_capture,
      mcp_gui_input;
};
AgentHostStatusView set_agent_terminal_and_mcp_options(ZivaraAppState& state, const TerminalAndMcpOptions& options,
                                                       const SettingsEnv& env);

// Launch at login first (its failure is returned and nothing else applied),
// then remember hosting (raising `hosting_remembered` only while listening,
// clearing it when switched off), close to tray, silent autostart.
struct HostPreferences {
  std::optional<bool> remember_hosting_state, launch_at_login, close_to_tray, silent_autostart;
};
std::expected<AgentHostStatusView, std::string> set_agent_host_preferences(ZivaraAppState& state,
                                                                           const HostPreferences& prefs);

// The trimmed PIN (blank or absent: none) after the strength check, whose
// text is the error; a host left without any way to admit a controller
// stops its listener.
std::expected<AgentHostStatusView, std::string> set_agent_security_pin(ZivaraAppState& state,
                                                                       std::optional<std::string_view> pin);

}  // namespace wevi_zivara_app_lib::commands
