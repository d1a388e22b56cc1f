#include "zivara/cloud/relay/self_hosted_attempt.hpp"

#include "proto/cloud/private_node.hpp"
#include "proto/cloud/relay_session.hpp"
#include "proto/url/percent.hpp"
#include "zivara/cloud/relay/self_hosted_bridge.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara::cloud {

namespace proto = wevi_proto::cloud;

asio::awaitable<std::expected<client::WrpProbeStage, std::string>> connect_via_self_hosted_relay(
    SelfHostedRelayAttempt attempt, PubkeyCheckEnv pubkey_env, client::ConnectContext ctx) {
  using Result = std::expected<client::WrpProbeStage, std::string>;
  std::optional<std::string_view> key_in;
  if (attempt.relay.access_token) key_in = attempt.relay.access_token->value;
  auto key = proto::validate_self_hosted_access_key(key_in);
  if (!key) co_return Result(std::unexpect, std::move(key.error()));
  // Awaitables are made in statements of their own: g++ 12 destroys the
  // temporaries of a call inside a co_await twice.
  auto check = verify_self_hosted_pubkey_if_pinned(attempt.relay, std::move(pubkey_env));
  if (auto pinned = co_await std::move(check); !pinned) co_return Result(std::unexpect, std::move(pinned.error()));

  std::string_view relay_base = attempt.relay.ws_url;
  while (relay_base.ends_with('/')) relay_base.remove_suffix(1);
  std::string relay_url;
  std::optional<std::string> scope = attempt.scope_id;
  if (attempt.cloud) {
    const std::string session_id = vault::random_uuid_hyphenated();
    relay_url = std::string(relay_base) + "/v1/relay/" + session_id;
    // Best effort: the relay pairs the host with us whenever it arrives.
    auto bridge = bridge_via_self_hosted_signal({attempt.cloud->base_url, attempt.cloud->access_token,
                                                 attempt.controller_device_id, attempt.target_device_id, session_id,
                                                 relay_url, *key});
    (void)co_await std::move(bridge);
  } else {
    relay_url = std::string(relay_base) + "/v1/relay/" + proto::derive_peer_code(attempt.target_device_id);
    if (!scope) scope = proto::private_node_scope_id(key_in);
  }

  client::ConnectArgs args;
  args.address = relay_url + "?role=controller&token=" + wevi_proto::url::percent_encode(*key);
  args.client_name = attempt.controller_device_name.value_or("");
  args.client_platform = attempt.controller_os.value_or("");
  args.security_pin = std::move(attempt.security_pin);
  args.trust_this_device = attempt.trust_this_device;
  if (attempt.cloud) args.account_token = attempt.cloud->access_token;
  args.account_user_id = std::move(scope);
  args.relay_kind = static_cast<std::uint8_t>(proto::TransportPathKind::SelfHostedRelay);
  auto op = client::connect_probe_via_relay_with_account(std::move(args), std::move(ctx));
  co_return co_await std::move(op);
}

}  // namespace wevi_zivara::cloud
