/*
 * Applies the user's hosting choices to the agent host and answers with its status. The functions
 * share one pattern: check what can fail, change the host's fields, store or announce the change,
 * and read the status view last so that it shows the result. Absent options leave the host's
 * current values alone.
 */
#include "app/commands/settings/hosting_commands.hpp"

#include "app/autostart/autostart.hpp"
#include "app/commands/connect/mesh_registration.hpp"
#include "proto/target/security_pin.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault/common.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

// An absent value is not the same as false: it leaves the flag untouched, so callers can send only
// the switches they change.
void store_if_given(std::atomic<bool>& flag, std::optional<bool> value) {
  if (value) flag.store(*value);
}

}  // namespace

std::string hosting_reason(std::optional<std::string_view> reason, std::string_view fallback) {
  // An absent reason becomes an empty view, so that absent, "" and "   " all take the one path to
  // the fallback.
  const std::string_view trimmed = reason ? wevi_proto::unicode::trim_white_space(*reason) : std::string_view();
  return std::string(trimmed.empty() ? fallback : trimmed);
}

AgentHostStatusView disconnect_active_agent_sessions(ZivaraAppState& state, std::optional<std::string_view> reason,
                                                     const SettingsEnv& env) {
  auto& host = *state.agent_host;
  // Read before the controllers are thrown out, so the restart below is decided on the state the
  // user had, not on one the disconnect may leave.
  const bool paused = host.shield_paused;
  host.disconnect_active_controllers(hosting_reason(reason, kDefaultDisconnectReason));
  // A wrp_port of 0 means there is no listener. The start's result is dropped, so the caller
  // learns the outcome from the status view, not from an error.
  if (!paused && host.wrp_port == 0) (void)host.start_lan_listener(env.host_listen_port);
  host.notify_guard_ui_changed();
  return host.status_view();
}

AgentHostStatusView set_agent_terminal_and_mcp_options(ZivaraAppState& state, const TerminalAndMcpOptions& o,
                                                       const SettingsEnv& env) {
  auto& host = *state.agent_host;
  store_if_given(host.allow_zivara_terminal, o.allow_terminal);
  store_if_given(host.mcp_allowed, o.mcp_allowed);
  store_if_given(host.mcp_allow_terminal_exec, o.mcp_terminal_exec);
  store_if_given(host.mcp_allow_file_read, o.mcp_file_read);
  store_if_given(host.mcp_allow_file_write, o.mcp_file_write);
  store_if_given(host.mcp_allow_screen_capture, o.mcp_screen_capture);
  store_if_given(host.mcp_allow_gui_input, o.mcp_gui_input);
  // Stored once after all the switches are set, so the saved settings hold the whole group; the
  // mesh registration is renewed after that.
  host.persist_security_settings();
  host.notify_guard_ui_changed();
  sync_cloud_mesh_registration_inner(state, env.mesh);
  return host.status_view();
}

std::expected<AgentHostStatusView, std::string> set_agent_host_preferences(ZivaraAppState& state,
                                                                           const HostPreferences& p) {
  auto& host = *state.agent_host;
  // This step can fail, so it goes before the host's fields are touched; an error here leaves them
  // and the stored settings as they were.
  if (p.launch_at_login)
    if (auto done = autostart::set_autostart_enabled(*p.launch_at_login); !done)
      return std::unexpected(std::move(done.error()));
  if (p.remember_hosting_state) {
    // Switching this on while paused or with wrp_port 0 sets the preference but leaves
    // hosting_remembered at its earlier value.
    host.remember_hosting_state = *p.remember_hosting_state;
    if (!*p.remember_hosting_state)
      host.hosting_remembered = false;
    else if (!host.shield_paused && host.wrp_port != 0)
      host.hosting_remembered = true;
  }
  store_if_given(host.close_to_tray, p.close_to_tray);
  store_if_given(host.silent_autostart, p.silent_autostart);
  host.persist_security_settings();
  host.notify_guard_ui_changed();
  return host.status_view();
}

std::expected<AgentHostStatusView, std::string> set_agent_security_pin(ZivaraAppState& state,
                                                                       std::optional<std::string_view> pin) {
  std::optional<std::string> chosen;
  if (pin) {
    const std::string_view trimmed = wevi_proto::unicode::trim_white_space(*pin);
    if (!trimmed.empty()) {
      // A weak PIN returns here, before the host is touched, so the PIN already in force stays. A
      // blank one skips the check and removes the PIN.
      auto strong = wevi_proto::validate_strong_security_pin(trimmed);
      if (!strong) return std::unexpected(std::move(strong.error()));
      chosen = std::string(trimmed);
    }
  }
  auto& host = *state.agent_host;
  host.set_security_pin(chosen ? std::optional<std::string_view>(*chosen) : std::nullopt);
  // Wiped only after the host has taken it, since the view passed above points into this string.
  if (chosen) wevi_zivara::vault::secure_zero(*chosen);
  // Tested after the change so that it is judged with the new PIN. A bound account, a static PIN
  // or the dynamic token is each enough to keep the listener, and it is stopped only while
  // shield_paused is set.
  if (!host.bound_account_user_id() && !host.has_static_pin() && !host.dynamic_token_enabled && host.shield_paused)
    host.stop_lan_listener();
  return host.status_view();
}

}  // namespace wevi_zivara_app_lib::commands
