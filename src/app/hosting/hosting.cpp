#include "app/hosting/hosting.hpp"

#include "app/commands/connect/mesh_registration.hpp"
#include "app/commands/connect/private_cloud.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

bool has_standby_config(ZivaraAppState& state) {
  const bool held = state.standby_config.read([](const auto& c) { return c.has_value(); }).value_or(false);
  return held || wevi_zivara::cloud::load_standby_self_hosted(state.data_dir).has_value();
}

std::optional<std::string> lease_user_id(const ZivaraAppState& state) {
  return state.account
      .read([](const AccountSessionView& a) -> std::optional<std::string> {
        if (!a.lease) return std::nullopt;
        return a.lease->user_id;
      })
      .value_or(std::nullopt);
}

}  // namespace

std::expected<AgentHostStatusView, std::string> resume_agent_hosting_inner(ZivaraAppState& state,
                                                                           wevi_zivara::cloud::MeshAgentEnv mesh,
                                                                           std::uint16_t port) {
  auto& host = *state.agent_host;
  const AgentHostStatusView before = host.status_view();
  if (!host.allow_zivara_terminal)
    if (auto missing =
            agent_host::validate_host_permissions("linux", before.screen_capture_granted, before.input_control_granted))
      return std::unexpected(std::move(*missing));
  const bool standby = has_standby_config(state);
  if (const auto user = lease_user_id(state)) host.set_bound_user_id(*user);
  if (!host.bound_account_user_id() && !standby && !host.has_any_active_verification())
    return std::unexpected(std::string(kNoGuardText));
  (void)host.start_lan_listener(port);
  if (host.remember_hosting_state) {
    host.hosting_remembered = true;
    host.persist_security_settings();
  }
  host.notify_guard_ui_changed();
  reconfigure_private_cloud_standby(state);
  sync_cloud_mesh_registration_inner(state, std::move(mesh));
  return host.status_view();
}

AgentHostStatusView stop_all_agent_sessions_inner(ZivaraAppState& state, std::string_view reason,
                                                  wevi_zivara::cloud::MeshAgentEnv mesh) {
  (void)state.cloud_mesh.with([](std::optional<wevi_zivara::cloud::CloudMeshHandle>& slot) {
    if (!slot) return;
    slot->stop_signal->send(true);
    slot.reset();
  });
  stop_private_cloud_standby(state);
  auto& host = *state.agent_host;
  host.hosting_remembered = false;
  host.persist_security_settings();
  host.notify_guard_ui_changed();
  host.emergency_stop(reason);
  sync_cloud_mesh_registration_inner(state, std::move(mesh));
  return host.status_view();
}

}  // namespace wevi_zivara_app_lib::commands
