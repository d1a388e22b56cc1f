#include "app/commands/connect/direct_connect.hpp"

#include "app/agent_host/token.hpp"
#include "app/commands/connect/address.hpp"
#include "app/commands/connect/cloud_lease.hpp"
#include "app/commands/connect/pipeline.hpp"
#include "app/commands/host_view.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/client/pending_auth.hpp"

namespace wevi_zivara_app_lib::commands {

namespace cl = wevi_zivara::client;

asio::awaitable<HostViewResult> connect_zivara_host(std::shared_ptr<ZivaraAppState> state, std::string addr,
                                                    std::optional<std::string> security_pin, bool remember,
                                                    std::optional<bool> trust_device, bool use_saved_pin) {
  HeldPin typed(std::move(security_pin));
  const std::string target = format_host_port(addr, kDefaultWrpPort);
  if (auto reused = find_connected_client_at(*state, target)) co_return connected_host_view(*reused, target, true);

  ensure_active_cloud_lease_synced(*state);
  HelloCredentials credentials = hello_credentials(*state, true);
  HeldPin pin(effective_pin(typed.value));
  wipe_pin(typed.value);
  if (!pin.value && use_saved_pin) pin.value = bookmark_pin_at(*state, target);
  std::optional<std::string> expected_key = bookmark_key_at(*state, target);
  auto request = make_connect_request(*state, target, pin.value, std::move(credentials));
  request.args.trust_this_device = trust_device.value_or(false);
  auto connect = cl::connect_with_account(std::move(request.args), std::move(request.ctx));
  auto connected = co_await std::move(connect);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  ZivaraAppState::ClientPtr client = std::move(*connected);

  if (client->identity.host_id == state->device_id) {
    client->disconnect();
    co_return std::unexpected(std::string(kSelfConnectionRefused));
  }
  if (!expected_key) expected_key = bookmark_key_of(*state, client->identity.host_id);
  if (expected_key)
    if (auto same = cl::verify_pinned_host_identity(*client, *expected_key); !same) {
      client->disconnect();
      co_return std::unexpected(std::move(same.error()));
    }

  ConnectedHostView view = connected_host_view(*client, target, client->is_connected());
  state->record_authorized_session_lease(*client, target, std::nullopt, std::nullopt, pin.value);
  state->clear_silent_upgrade_backoff(client->identity.host_id);
  (void)register_client(*state, client);
  // An enrolled controller is trusted by the host from now on: no PIN is kept.
  // Nor is an access code: the host renews it every few minutes.
  if (client->identity.trusted_device_enrolled || (pin.value && agent_host::looks_like_dynamic_token(*pin.value)))
    wipe_pin(pin.value);
  if (remember)
    remember_bookmark(*state, {client->identity.host_id, client->identity.host_name, target, std::move(pin.value),
                               client->identity.host_identity_pubkey_hex});
  co_return view;
}

asio::awaitable<std::expected<void, std::string>> submit_pending_connect_auth(std::shared_ptr<ZivaraAppState> state,
                                                                              std::optional<std::string> attempt_id,
                                                                              std::optional<std::string> host_id,
                                                                              std::string security_pin,
                                                                              std::optional<bool> trust_device) {
  HeldPin pin(std::move(security_pin));
  std::optional<std::string_view> attempt, host;
  if (attempt_id) attempt = *attempt_id;
  if (host_id) host = *host_id;
  state->stage_pending_auth_pin(attempt, host, *pin.value);
  auto submit = cl::submit_pending_connect_auth(std::move(attempt_id), std::move(host_id), *pin.value,
                                                trust_device.value_or(false));
  co_return co_await std::move(submit);
}

}  // namespace wevi_zivara_app_lib::commands
