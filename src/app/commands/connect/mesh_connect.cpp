#include "app/commands/connect/mesh_connect.hpp"

#include "app/commands/connect/checked_connect.hpp"
#include "app/commands/connect/cloud_lease.hpp"
#include "app/commands/connect/private_cloud.hpp"
#include "app/commands/host_view.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/connect/smart_connect.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"

namespace wevi_zivara_app_lib::commands {

namespace cloud = wevi_zivara::cloud;
namespace proto = wevi_proto::cloud;
using wevi_proto::unicode::trim_white_space;

namespace {

ZivaraAppState::ClientPtr registered_client(ZivaraAppState& state, std::string_view host_id) {
  return state.clients->find(host_id).value_or(nullptr);
}

}  // namespace

asio::awaitable<HostViewResult> smart_connect_mesh_node_inner(std::shared_ptr<ZivaraAppState> state,
                                                              MeshConnectArgs args, SmartConnectEnvSource env) {
  HeldPin typed(std::move(args.security_pin));
  const std::string& host_id = args.node.device_id;
  if (trim_white_space(host_id) == state->device_id)
    co_return std::unexpected("self_connection_forbidden: " + std::string(kSelfConnectionRefused));

  const ZivaraAppState::ClientPtr seen_at_start = registered_client(*state, host_id);
  auto lock = state->connect_lock_for(host_id);
  auto locking = lock->lock();
  const ConnectLock::Guard held = co_await std::move(locking);

  if (auto current = registered_client(*state, host_id); current && current->is_connected())
    if (!args.force_reconnect || current != seen_at_start)
      co_return connected_host_view(*current, current->identity.endpoint_url, true);
  if (args.force_reconnect) {
    ZivaraAppState::ClientPtr removed;
    (void)state->clients->clients.with([&](ZivaraAppState::Clients::Map& m) {
      if (auto it = m.find(host_id); it != m.end()) {
        removed = std::move(it->second);
        m.erase(it);
      }
    });
    if (removed) removed->disconnect();
  }

  ensure_active_cloud_lease_synced(*state);
  std::optional<std::string> cloud_url, token, lease_user;
  (void)state->account.read([&](const AccountSessionView& a) {
    cloud_url = a.cloud_url;
    token = a.access_token;
    if (a.lease) lease_user = a.lease->user_id;
  });
  std::optional<cloud::CloudClient> cloud_client;
  if (cloud_url) cloud_client.emplace(cloud::CloudClient::create(*cloud_url));

  std::optional<proto::SelfHostedRelayNode> relay;
  if (args.self_hosted_relay_id)
    for (auto& r : cloud::load_self_hosted_relays(state->data_dir))
      if (r.id == *args.self_hosted_relay_id) {
        relay = std::move(r);
        break;
      }
  if (!relay)
    if (auto config = private_cloud_config(*state)) relay = private_cloud_relay(*config);

  std::optional<std::string> user_id = lease_user;
  if (!user_id && relay && !cloud_url && relay->access_token && !trim_white_space(relay->access_token->value).empty())
    user_id = proto::private_node_scope_id(trim_white_space(relay->access_token->value));
  HeldPin pin(effective_pin(typed.value));
  wipe_pin(typed.value);

  cloud::SmartConnectInputs in;
  in.security_pin = pin.value;
  in.controller_device_id = state->device_id;
  in.controller_device_name = resolve_local_device_name(state->data_dir);
  in.controller_os = "linux";
  in.target = args.node;
  in.cloud = cloud_client ? &*cloud_client : nullptr;
  in.access_token = token;
  in.scope_id = user_id;
  in.self_hosted_relay = relay ? &*relay : nullptr;
  in.preferred_official_relay_node_id = std::move(args.preferred_official_node_id);
  HelloCredentials credentials = hello_credentials(*state, false);
  in.context.lease = std::move(credentials.lease);
  in.context.lease_identity = std::move(credentials.lease_identity);
  if (env) in.env = env();
  auto racing = cloud::smart_connect_mesh_node(std::move(in));
  auto won = co_await std::move(racing);
  if (!won) co_return std::unexpected(std::move(won.error()));
  auto& [client, kind] = *won;

  std::optional<std::string> relay_key;
  if (relay && relay->access_token) relay_key = relay->access_token->value;
  ConnectedHostView view = connected_host_view(*client, room_address_shown(*client, relay_key), client->is_connected());
  view.transport_kind = static_cast<ConnectionTransportKind>(kind);
  adopt_connected_client(*state, client, std::nullopt, args.node, std::nullopt, pin.value);
  co_return view;
}

}  // namespace wevi_zivara_app_lib::commands
