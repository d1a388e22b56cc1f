#include "app/commands/account/refresh.hpp"

#include "app/commands/account/activation.hpp"
#include "app/commands/connect/mesh_registration.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/session_file.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using wevi_zivara::cloud::CloudClient;
using wevi_zivara::cloud::PersistedCloudSession;

struct SessionInputs {
  std::string cloud_url;
  std::string refresh_token;
  std::uint64_t generation = 0;
};

bool hosting_should_resume(const agent_host::LocalAgentHostBackend& host) {
  return host.remember_hosting_state.load() && host.hosting_remembered.load() &&
         (host.shield_paused.load() || host.wrp_port.load() == 0);
}

}  // namespace

asio::awaitable<AccountResult> refresh_cloud_session_inner(std::shared_ptr<ZivaraAppState> state, AccountEnv env) {
  // The generation is read with the account, under the commit lock, so that
  // it names exactly the account whose token is sent.
  std::optional<SessionInputs> in;
  {
    const auto commit = account_commit_lock();
    in = state->account
             .read([&](const AccountSessionView& a) -> std::optional<SessionInputs> {
               if (!a.cloud_url || !a.refresh_token || a.refresh_token->empty()) return std::nullopt;
               return SessionInputs{*a.cloud_url, *a.refresh_token, state->account_generation.load()};
             })
             .value_or(std::nullopt);
  }
  if (!in) co_return std::unexpected(std::string(kNoRefreshToken));

  const auto cloud = CloudClient::create(in->cloud_url);
  auto request = cloud.refresh_session(in->refresh_token, state->device_id);
  auto reply = co_await std::move(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::string refresh_token = reply->refresh_token.empty() ? in->refresh_token : reply->refresh_token.value;

  AccountSessionView view;
  {
    const auto commit = account_commit_lock();
    if (state->account_generation.load() != in->generation) co_return std::unexpected(std::string(kAccountChanged));
    const auto mode =
        state->account
            .read([](const AccountSessionView& a) { return std::pair(a.trust_mode, a.temp_idle_timeout_mins); })
            .value_or(std::pair(std::string(kTrustedTrust), 30u));
    const bool temporary = mode.first == kTemporaryTrust;
    if (!temporary)
      (void)wevi_zivara::cloud::save_cloud_session(
          state->data_dir, PersistedCloudSession{in->cloud_url, reply->access_token, refresh_token, reply->lease});
    view.signed_in = true;
    view.email = reply->email;
    view.display_name = reply->display_name;
    view.avatar = non_empty_text(reply->avatar);
    view.cloud_url = in->cloud_url;
    view.device_id = state->device_id;
    view.access_token = reply->access_token.value;
    if (!temporary) view.refresh_token = refresh_token;
    view.lease = reply->lease;
    view.trust_mode = mode.first;
    view.temp_idle_timeout_mins = mode.second;
    (void)state->account.with([&](AccountSessionView& a) { a = view; });
    persist_account_respecting_trust_mode(state->data_dir, view);
  }

  // Hosting and the mesh follow the account that was just stored, not one
  // that replaced it since.
  if (state->account_generation.load() == in->generation) {
    if (hosting_should_resume(*state->agent_host))
      (void)resume_agent_hosting_inner(*state, env.mesh, env.host_listen_port);
    sync_cloud_mesh_registration_inner(*state, env.mesh);
  }
  co_return view;
}

asio::awaitable<AccountResult> refresh_cloud_policy_inner(std::shared_ptr<ZivaraAppState> state) {
  struct PolicyInputs {
    std::string cloud_url, access_token, device_id;
    std::uint64_t generation = 0;
  };
  std::optional<PolicyInputs> in;
  {
    const auto commit = account_commit_lock();
    in = state->account
             .read([&](const AccountSessionView& a) -> std::optional<PolicyInputs> {
               if (!a.cloud_url || !a.access_token) return std::nullopt;
               return PolicyInputs{*a.cloud_url, *a.access_token, a.device_id.empty() ? state->device_id : a.device_id,
                                   state->account_generation.load()};
             })
             .value_or(std::nullopt);
  }
  if (!in) co_return std::unexpected(std::string(kNotSignedInToCloud));

  const auto cloud = CloudClient::create(in->cloud_url);
  auto request = cloud.refresh_policy(in->access_token, in->device_id);
  auto reply = co_await std::move(request);
  if (!reply) co_return std::unexpected(std::move(reply.error()));

  const auto commit = account_commit_lock();
  if (state->account_generation.load() != in->generation) co_return std::unexpected(std::string(kAccountChanged));
  AccountSessionView account =
      state->account.read([](const AccountSessionView& a) { return a; }).value_or(AccountSessionView{});
  account.lease = reply->lease;
  if (reply->display_name && !wevi_proto::unicode::trim_white_space(*reply->display_name).empty())
    account.display_name = reply->display_name;
  account.avatar = reply->avatar && !reply->avatar->empty() ? reply->avatar : std::nullopt;
  (void)state->account.with([&](AccountSessionView& a) { a = account; });
  if (!(account.signed_in && account.trust_mode == kTemporaryTrust) && account.cloud_url && account.access_token)
    (void)wevi_zivara::cloud::save_cloud_session(
        state->data_dir, PersistedCloudSession{*account.cloud_url, *account.access_token,
                                               account.refresh_token.value_or(std::string()), reply->lease});
  persist_account_respecting_trust_mode(state->data_dir, account);
  co_return account;
}

}  // namespace wevi_zivara_app_lib::commands
