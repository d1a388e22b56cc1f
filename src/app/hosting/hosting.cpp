#include "app/hosting/hosting.hpp"

namespace wevi_zivara_app_lib::commands {

std::expected<AgentHostStatusView, std::string> resume_agent_hosting_inner(ZivaraAppState& state) {
  auto& host = *state.agent_host;
  const AgentHostStatusView before = host.status_view();
  if (auto missing =
          agent_host::validate_host_permissions("linux", before.screen_capture_granted, before.input_control_granted))
    return std::unexpected(std::move(*missing));
  // Manual approval counts as set up even while paused (the status view's flag
  // says whether approvals can be asked for now).
  const bool guarded = host.has_static_pin() || host.dynamic_token_enabled || host.manual_approval_enabled ||
                       host.bound_account_user_id().has_value();
  if (!guarded) return std::unexpected(std::string(kNoGuardText));
  (void)host.start_lan_listener(kHostListenPort);
  host.hosting_remembered = true;
  if (host.remember_hosting_state) host.persist_security_settings();
  host.notify_guard_ui_changed();
  return host.status_view();
}

AgentHostStatusView stop_all_agent_sessions_inner(ZivaraAppState& state, std::string_view reason) {
  auto& host = *state.agent_host;
  host.hosting_remembered = false;
  host.persist_security_settings();
  host.notify_guard_ui_changed();
  host.emergency_stop(reason);
  return host.status_view();
}

}  // namespace wevi_zivara_app_lib::commands
