#include "app/commands/account/activation.hpp"

#include <algorithm>

#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/agent/mesh_agent.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using wevi_proto::cloud::CloudLoginResponse;
using wevi_zivara::cloud::CloudMeshHandle;

// The cloud's authority key, fetched once in the background; a failure
// leaves it unset for the next activation to try again.
asio::awaitable<void> fetch_authority_key(std::string base) {
  const auto cloud = wevi_zivara::cloud::CloudClient::create(base);
  auto key = co_await cloud.fetch_authority_pubkey();
  if (key) wevi_zivara::cloud::set_trusted_cloud_authority_pubkey(*key);
}

void spawn_authority_key_fetch(std::string base) {
  wevi_zivara::spawn_detached("wevi-authority-key", fetch_authority_key(std::move(base)));
}

// The old agent is told to stop before the new handle is stored; with a
// poisoned slot the new agent is the one stopped.
void swap_mesh_agent(ZivaraAppState& state, CloudMeshHandle handle) {
  const auto swapped = state.cloud_mesh.with([&](std::optional<CloudMeshHandle>& slot) {
    if (slot) slot->stop_signal->send(true);
    slot.emplace(handle);
  });
  if (!swapped) handle.stop_signal->send(true);
}

}  // namespace

std::optional<std::string> non_empty_text(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::uint32_t clamp_idle_minutes(std::uint32_t minutes) {
  return std::clamp(minutes, kMinIdleMinutes, kMaxIdleMinutes);
}

std::unique_lock<std::mutex> account_commit_lock() {
  static std::mutex commit;
  return std::unique_lock(commit);
}

void persist_account_respecting_trust_mode(const std::filesystem::path& data_dir, const AccountSessionView& view) {
  if (view.signed_in && view.trust_mode == kTemporaryTrust) {
    wevi_zivara::cloud::clear_cloud_session(data_dir);
    save_account(data_dir, AccountSessionView{});
    wevi_zivara::cloud::set_active_cloud_lease(view.lease);
    return;
  }
  save_account(data_dir, view);
}

AccountSessionView activate_logged_in_session(ZivaraAppState& state, CloudLoginResponse login, const Activation& how,
                                              const AccountEnv& env) {
  const auto commit = account_commit_lock();
  state.account_generation.fetch_add(1);
  const std::string trust(how.temporary ? kTemporaryTrust : kTrustedTrust);
  auto& host = *state.agent_host;

  AccountSessionView view;
  view.signed_in = true;
  view.email = login.email;
  view.display_name = login.display_name;
  view.avatar = non_empty_text(login.avatar);
  view.cloud_url = how.cloud_base;
  view.device_id = state.device_id;
  view.access_token = non_empty_text(login.access_token.value);
  if (!how.temporary) view.refresh_token = non_empty_text(login.refresh_token.value);
  view.lease = login.lease;
  view.trust_mode = trust;
  view.temp_idle_timeout_mins = clamp_idle_minutes(how.idle_timeout_mins);

  if (!how.cloud_base) {
    host.set_bound_user_id(login.user_id);
  } else {
    const std::string& base = *how.cloud_base;
    if (how.temporary) {
      wevi_zivara::cloud::clear_cloud_session(state.data_dir);
      wevi_zivara::cloud::set_active_cloud_lease(login.lease);
    } else {
      (void)wevi_zivara::cloud::save_cloud_session(state.data_dir,
                                                   {base, login.access_token, login.refresh_token, login.lease});
    }
    if (!how.password_sign_in && !wevi_zivara::cloud::trusted_cloud_authority_pubkey()) spawn_authority_key_fetch(base);
    host.set_bound_user_id(login.lease.user_id);

    // Hosting on the LAN, unless it is paused.
    wevi_proto::cloud::MeshDeviceRegistration reg;
    std::shared_ptr<wevi_zivara::server::ZivaraHostBackend> backend;
    if (!host.shield_paused.load()) {
      if (host.wrp_port.load() == 0) (void)host.start_lan_listener(env.host_listen_port);
      const std::uint16_t port = host.wrp_port.load();
      if (port != 0 && !host.shield_paused.load()) {
        reg.wrp_port = port;
        reg.lan_addrs = wevi_zivara::ifaces::detect_local_lan_ips(port);
      }
      reg.targets = host.list_targets();
      backend = state.agent_host;
    }
    if (!login.access_token.empty() || how.password_sign_in) {
      reg.device_id = state.device_id;
      reg.display_name = resolve_local_device_name(state.data_dir);
      reg.os_platform = "linux";
      reg.node_kind = wevi_proto::ZivaraNodeKind::LinuxDesktop;
      reg.apk_flavor = wevi_proto::AndroidApkFlavor::Full;
      reg.public_key_hex = state.host_pubkey_hex;
      reg.requires_pin = host.requires_pin();
      auto handle = wevi_zivara::cloud::spawn_cloud_mesh_agent(base, login.access_token.value, std::move(reg),
                                                               std::move(backend), env.mesh);
      view.cloud_online = handle.online->load();
      view.cloud_error = handle.last_error();
      swap_mesh_agent(state, std::move(handle));
    }
  }

  (void)state.account.with([&](AccountSessionView& a) { a = view; });
  persist_account_respecting_trust_mode(state.data_dir, view);
  if (how.password_sign_in && view.cloud_url && !wevi_zivara::cloud::trusted_cloud_authority_pubkey())
    spawn_authority_key_fetch(*view.cloud_url);
  return view;
}

std::optional<AccountSessionView> sync_account_from_cloud_handle(ZivaraAppState& state) {
  const auto commit = account_commit_lock();
  const auto profile =
      state.cloud_mesh
          .with([](const std::optional<CloudMeshHandle>& slot) { return slot ? slot->latest_profile() : std::nullopt; })
          .value_or(std::nullopt);
  if (!profile) return std::nullopt;
  auto account = state.account
                     .read([](const AccountSessionView& a) -> std::optional<AccountSessionView> {
                       if (!a.signed_in) return std::nullopt;
                       return a;
                     })
                     .value_or(std::nullopt);
  if (!account) return std::nullopt;

  bool changed = false;
  const std::string name(wevi_proto::unicode::trim_white_space(std::get<0>(*profile)));
  if (!name.empty() && account->display_name != name) {
    account->display_name = name;
    changed = true;
  }
  const std::string avatar(wevi_proto::unicode::trim_white_space(std::get<1>(*profile)));
  if (avatar.empty() && account->avatar) {
    account->avatar.reset();
    changed = true;
  } else if (!avatar.empty() && account->avatar != avatar) {
    account->avatar = avatar;
    changed = true;
  }
  if (!changed) return std::nullopt;
  (void)state.account.with([&](AccountSessionView& a) { a = *account; });
  persist_account_respecting_trust_mode(state.data_dir, *account);
  return account;
}

}  // namespace wevi_zivara_app_lib::commands
