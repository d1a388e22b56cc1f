#include "app/commands/account/sign_out.hpp"

#include <system_error>

#include "app/commands/account/activation.hpp"
#include "app/commands/connect/private_cloud.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/mcp_core/engine.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

constexpr std::string_view kMeshPeersCacheFile = "mesh_peers_cache.json";
constexpr std::string_view kSignedOutByUser = R"({"by":"local_user"})";

}  // namespace

AccountSessionView force_sign_out_state(ZivaraAppState& state, std::string_view reason) {
  {
    const auto commit = account_commit_lock();
    state.account_generation.fetch_add(1);
    (void)state.cloud_mesh.with([](std::optional<wevi_zivara::cloud::CloudMeshHandle>& slot) {
      if (!slot) return;
      slot->stop_signal->send(true);
      slot.reset();
    });
    state.agent_host->set_bound_user_id(std::nullopt);
    state.agent_host->emergency_stop(reason);
    // The clients are taken out first and disconnected outside the registry's lock.
    const auto clients =
        state.clients->clients.with([](ZivaraAppState::Clients::Map& m) { return std::exchange(m, {}); });
    if (clients)
      for (const auto& [id, client] : *clients)
        if (client) client->disconnect();
    (void)state.window_streams.with([](auto& m) { m.clear(); });
    (void)state.silent_upgrade_backoff.with([](auto& m) { m.clear(); });
    const auto engine = state.mcp_engine.with([](const auto& e) { return e; });
    if (engine && *engine) (*engine)->reset_all_sessions();
    state.clear_authorized_session_leases();
    std::error_code ignored;
    std::filesystem::remove(state.data_dir / kMeshPeersCacheFile, ignored);
    wevi_zivara::cloud::clear_cloud_session(state.data_dir);
    (void)state.account.with([](AccountSessionView& a) { a = AccountSessionView{}; });
    save_account(state.data_dir, AccountSessionView{});
  }
  reconfigure_private_cloud_standby(state);
  return AccountSessionView{};
}

AccountSessionView sign_out_account(ZivaraAppState& state, const AccountEnv& env) {
  AccountSessionView view = force_sign_out_state(state, kAccountSignedOut);
  if (env.emit) env.emit(kRemotelySignedOutEvent, std::string(kSignedOutByUser));
  return view;
}

AccountSessionView expire_temporary_session(ZivaraAppState& state) {
  const bool temporary =
      state.account.read([](const AccountSessionView& a) { return a.trust_mode == kTemporaryTrust; }).value_or(false);
  if (temporary) return force_sign_out_state(state, kTemporarySessionExpired);
  return get_account_session(state);
}

AccountSessionView get_account_session(ZivaraAppState& state) {
  (void)sync_account_from_cloud_handle(state);
  AccountSessionView view =
      state.account.read([](const AccountSessionView& a) { return a; }).value_or(AccountSessionView{});
  (void)state.cloud_mesh.with([&](const std::optional<wevi_zivara::cloud::CloudMeshHandle>& slot) {
    view.cloud_online = slot && slot->online->load();
    view.cloud_error = slot ? slot->last_error() : std::nullopt;
  });
  return view;
}

}  // namespace wevi_zivara_app_lib::commands
