#include "app/commands/connect/checked_connect.hpp"

#include "proto/cloud/private_node.hpp"
#include "zivara/client/client.hpp"
#include "zivara/client/session.hpp"
#include "zivara/cloud/connect/probe_stage.hpp"
#include "zivara/cloud/relay/redact.hpp"
#include "zivara/cloud/relay/self_hosted_room.hpp"

namespace wevi_zivara_app_lib::commands {

namespace cl = wevi_zivara::client;

bool ExpectedHost::matches(std::string_view reached_host_id) const {
  if (host_id && reached_host_id != *host_id) return false;
  if (peer_code && wevi_proto::cloud::derive_peer_code(reached_host_id) != *peer_code) return false;
  return true;
}

std::string ExpectedHost::mismatch(std::string_view reached_host_id) const {
  return cl::host_identity_mismatch_text(host_id ? *host_id : peer_code.value_or(""), reached_host_id);
}

std::expected<void, std::string> check_bookmarked_key(ZivaraAppState& state, const cl::WrpZivaraClient& client) {
  const auto pinned = bookmark_key_of(state, client.identity.host_id);
  if (!pinned) return {};
  return cl::verify_pinned_host_identity(client, *pinned);
}

asio::awaitable<cl::ClientResult> connect_expecting(ZivaraAppState& state, ConnectRequest request, bool via_relay,
                                                    ExpectedHost expected, bool ask_user) {
  HeldPin pin(std::move(request.args.security_pin));
  request.args.security_pin.reset();
  if (expected.host_id) request.ctx.expected_host_id = expected.host_id;
  auto probing = via_relay ? cl::connect_probe_via_relay_with_account(std::move(request.args), std::move(request.ctx))
                           : cl::connect_probe_with_account(std::move(request.args), std::move(request.ctx));
  auto stage = co_await std::move(probing);
  if (!stage) co_return cl::ClientResult(std::unexpect, std::move(stage.error()));

  ZivaraAppState::ClientPtr client;
  if (auto* waiting = std::get_if<std::unique_ptr<cl::PendingWrpHandshake>>(&stage->v)) {
    // The host named itself while asking: only the one expected gets the PIN.
    if (!expected.matches((*waiting)->pending.host_id))
      co_return cl::ClientResult(std::unexpect, expected.mismatch((*waiting)->pending.host_id));
    if (pin.value)
      (*waiting)->preset_pin = std::move(pin.value);
    else if (!ask_user)
      co_return cl::ClientResult(std::unexpect, std::string(wevi_zivara::cloud::kSilentNeedsAuth));
    auto welcomed = (*waiting)->await_welcome();
    auto done = co_await std::move(welcomed);
    if (!done) co_return done;
    client = std::move(*done);
  } else {
    client = std::move(std::get<ZivaraAppState::ClientPtr>(stage->v));
  }
  if (!expected.matches(client->identity.host_id)) {
    client->disconnect();
    co_return cl::ClientResult(std::unexpect, expected.mismatch(client->identity.host_id));
  }
  if (auto same = check_bookmarked_key(state, *client); !same) {
    client->disconnect();
    co_return cl::ClientResult(std::unexpect, std::move(same.error()));
  }
  co_return client;
}

asio::awaitable<cl::ClientResult> connect_room_expecting(ZivaraAppState& state, std::string ws_url, std::string room,
                                                         std::optional<std::string> access_key,
                                                         std::optional<std::string> pin, ExpectedHost expected) {
  HeldPin key(std::move(access_key));
  wevi_zivara::cloud::SelfHostedRoomRequest r;
  r.security_pin = std::move(pin);
  r.relay_address = std::move(ws_url);
  r.room_id = std::move(room);
  r.controller_device_name = resolve_local_device_name(state.data_dir);
  r.controller_platform = "linux";
  r.access_key = key.value;
  auto args = wevi_zivara::cloud::self_hosted_room_connect_args(std::move(r));
  if (!args) co_return cl::ClientResult(std::unexpect, std::move(args.error()));
  ConnectRequest request;
  request.args = std::move(*args);
  auto connecting = connect_expecting(state, std::move(request), true, std::move(expected));
  auto connected = co_await std::move(connecting);
  if (!connected && key.value)
    co_return cl::ClientResult(std::unexpect,
                               wevi_zivara::cloud::redact_relay_key(std::move(connected.error()), *key.value));
  co_return connected;
}

std::string room_address_shown(const cl::WrpZivaraClient& client, const std::optional<std::string>& access_key) {
  if (!access_key) return client.identity.endpoint_url;
  return wevi_zivara::cloud::redact_relay_key(client.identity.endpoint_url, *access_key);
}

void adopt_connected_client(ZivaraAppState& state, const ZivaraAppState::ClientPtr& client,
                            std::optional<std::string> addr, std::optional<wevi_proto::cloud::MeshNodeSummary> node,
                            std::optional<std::string> peer_code, std::optional<std::string>& pin) {
  state.record_authorized_session_lease(*client, std::move(addr), std::move(node), std::move(peer_code), pin);
  wipe_pin(pin);
  state.clear_silent_upgrade_backoff(client->identity.host_id);
  (void)register_client(state, client);
}

}  // namespace wevi_zivara_app_lib::commands
