#include "app/commands/connect/relay_connect.hpp"

#include "app/commands/connect/checked_connect.hpp"
#include "app/commands/connect/cloud_lease.hpp"
#include "app/commands/connect/peer_code.hpp"
#include "app/commands/connect/private_cloud.hpp"
#include "app/commands/host_view.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/relay/redact.hpp"
#include "zivara/cloud/relay/relay_session.hpp"
#include "zivara/cloud/relay/relay_ticket_check.hpp"

namespace wevi_zivara_app_lib::commands {

namespace cl = wevi_zivara::client;
namespace cloud = wevi_zivara::cloud;
namespace proto = wevi_proto::cloud;
using wevi_proto::unicode::trim_white_space;

asio::awaitable<HostViewResult> reconnect_host_via_relay_inner(std::shared_ptr<ZivaraAppState> state,
                                                               std::string host_id,
                                                               std::optional<std::string> security_pin) {
  HeldPin pin(effective_pin(security_pin));
  wipe_pin(security_pin);
  const bool direct_now =
      state->clients->clients
          .with([&](const ZivaraAppState::Clients::Map& m) {
            auto it = m.find(host_id);
            return it != m.end() && it->second && it->second->is_connected() && !it->second->identity.via_relay;
          })
          .value_or(false);
  auto config = private_cloud_config(*state);
  if (direct_now && !config) co_return std::unexpected(std::string(relay_connect_text::kDirectPathHeld));
  ensure_active_cloud_lease_synced(*state);
  if (!config) co_return std::unexpected(std::string(relay_connect_text::kNoPrivateCloud));
  auto lock = state->connect_lock_for(host_id);
  auto locking = lock->lock();
  const ConnectLock::Guard one_connect = co_await std::move(locking);

  const std::string room = proto::derive_peer_code(host_id);
  auto connecting =
      connect_room_expecting(*state, config->ws_url, room, config->access_token, pin.value, {host_id, std::nullopt});
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  ZivaraAppState::ClientPtr client = std::move(*connected);

  auto old = state->clients->find(client->identity.host_id);
  if (old && *old && (*old)->is_connected()) {
    auto copying = client->clone_stream_state_from(*old);
    co_await std::move(copying);
  }
  ConnectedHostView view =
      connected_host_view(*client, room_address_shown(*client, config->access_token), client->is_connected());
  view.transport_kind = ConnectionTransportKind::SelfHostedRelay;
  std::optional<std::string> no_pin;
  adopt_connected_client(*state, client, std::nullopt, std::nullopt, room, no_pin);
  co_return view;
}

asio::awaitable<HostViewResult> connect_cloud_relay_node_inner(std::shared_ptr<ZivaraAppState> state,
                                                               std::string target_device_id,
                                                               std::optional<std::string> security_pin,
                                                               std::optional<std::string> preferred_official_node_id) {
  HeldPin typed(std::move(security_pin));
  const std::string target(trim_white_space(target_device_id));
  if (target == state->device_id) co_return std::unexpected(std::string(kSelfConnectionRefused));
  ensure_active_cloud_lease_synced(*state);
  std::optional<std::string> cloud_url, token;
  (void)state->account.read([&](const AccountSessionView& a) {
    cloud_url = a.cloud_url;
    token = a.access_token;
  });
  if (!cloud_url || !token) co_return std::unexpected(std::string(relay_connect_text::kSignInFirst));

  auto lock = state->connect_lock_for(target);
  auto locking = lock->lock();
  const ConnectLock::Guard one_connect = co_await std::move(locking);
  const std::string name = resolve_local_device_name(state->data_dir);
  const cloud::CloudClient cloud_client = cloud::CloudClient::create(*cloud_url);
  cloud::RelaySessionHints hints;
  hints.target_device_id = target_device_id;
  hints.controller_device_id = state->device_id;
  hints.controller_device_name = name;
  hints.controller_os = "linux";
  hints.preferred_relay_node_id = std::move(preferred_official_node_id);
  auto opening = cloud::open_relay_session_smart_with_controller(cloud_client, *token, hints);
  auto ticket = co_await std::move(opening);
  if (!ticket) co_return std::unexpected(std::move(ticket.error()));
  // A relay whose certificate fails is not dialled: the host would never join it.
  cloud::OfficialRelayTicketCheck certs(cloud_client, *token, {});
  auto checking = certs.refusal(*ticket, cloud::is_cloud_base_on_this_machine(*cloud_url));
  if (auto refusal = co_await std::move(checking)) co_return std::unexpected(std::move(*refusal));

  HeldPin pin(effective_pin(typed.value));
  wipe_pin(typed.value);
  auto request = make_connect_request(*state, ticket->controller_ws_url(), pin.value, hello_credentials(*state, false));
  request.args.relay_kind = static_cast<std::uint8_t>(proto::TransportPathKind::OfficialRelay);
  auto connecting = connect_expecting(*state, std::move(request), true, {target, std::nullopt});
  auto connected = co_await std::move(connecting);
  if (!connected)
    co_return std::unexpected(cloud::redact_relay_token(std::move(connected.error()), ticket->controller_token.value));
  ZivaraAppState::ClientPtr client = std::move(*connected);

  ConnectedHostView view = connected_host_view(*client, "relay://" + target_device_id, client->is_connected());
  adopt_connected_client(*state, client, std::nullopt, std::nullopt, std::nullopt, pin.value);
  co_return view;
}

asio::awaitable<HostViewResult> connect_self_hosted_room_node_inner(std::shared_ptr<ZivaraAppState> state,
                                                                    std::string ws_url, std::string room_id,
                                                                    std::optional<std::string> access_key,
                                                                    std::optional<std::string> security_pin) {
  HeldPin key(std::move(access_key));
  ensure_active_cloud_lease_synced(*state);
  HeldPin pin(effective_pin(security_pin));
  wipe_pin(security_pin);
  const std::string room = clean_peer_code(room_id);
  auto connecting = connect_room_expecting(*state, ws_url, room, key.value, pin.value, {std::nullopt, room});
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::unexpected(std::move(connected.error()));
  ZivaraAppState::ClientPtr client = std::move(*connected);
  if (client->identity.host_id == state->device_id) {
    client->disconnect();
    co_return std::unexpected(std::string(kSelfConnectionRefused));
  }

  ConnectedHostView view = connected_host_view(*client, room_address_shown(*client, key.value), client->is_connected());
  view.transport_kind = ConnectionTransportKind::SelfHostedRelay;
  adopt_connected_client(*state, client, std::nullopt, std::nullopt, room, pin.value);
  co_return view;
}

}  // namespace wevi_zivara_app_lib::commands
