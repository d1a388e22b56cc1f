#include "app/commands/connect/mesh_registration.hpp"

#include "zivara/cloud/agent/mesh_agent.hpp"
#include "zivara/ifaces/classify.hpp"

namespace wevi_zivara_app_lib::commands {

bool hosting_active(const agent_host::LocalAgentHostBackend& backend) {
  return backend.wrp_port.load() != 0 && !backend.shield_paused.load();
}

wevi_proto::cloud::MeshDeviceRegistration mesh_device_registration(ZivaraAppState& state, bool hosting) {
  wevi_proto::cloud::MeshDeviceRegistration reg;
  reg.device_id = state.device_id;
  reg.display_name = resolve_local_device_name(state.data_dir);
  reg.os_platform = "linux";
  reg.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
  reg.apk_flavor = wevi_proto::AndroidApkFlavor::Full;
  reg.public_key_hex = state.host_pubkey_hex;
  reg.requires_pin = state.agent_host->requires_pin();
  if (hosting) {
    reg.wrp_port = state.agent_host->wrp_port.load();
    reg.lan_addrs = wevi_zivara::ifaces::detect_local_lan_ips(reg.wrp_port);
    reg.targets = state.agent_host->list_targets();
  }
  return reg;
}

void sync_cloud_mesh_registration_inner(ZivaraAppState& state, wevi_zivara::cloud::MeshAgentEnv env) {
  const AccountSessionView account =
      state.account.read([](const AccountSessionView& a) { return a; }).value_or(AccountSessionView{});
  if (!account.cloud_url || !account.access_token || !account.lease) return;
  state.agent_host->set_bound_user_id(account.lease->user_id);
  const bool hosting = hosting_active(*state.agent_host);
  auto reg = mesh_device_registration(state, hosting);
  std::shared_ptr<wevi_zivara::server::ZivaraHostBackend> backend;
  if (hosting) backend = state.agent_host;
  auto handle = wevi_zivara::cloud::spawn_cloud_mesh_agent(*account.cloud_url, *account.access_token, std::move(reg),
                                                           std::move(backend), std::move(env));
  const auto swapped = state.cloud_mesh.with([&](std::optional<wevi_zivara::cloud::CloudMeshHandle>& slot) {
    if (slot) slot->stop_signal->send(true);
    slot.emplace(handle);
  });
  if (!swapped) handle.stop_signal->send(true);
}

}  // namespace wevi_zivara_app_lib::commands
