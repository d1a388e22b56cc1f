#include "app/commands/connect/silent_upgrade.hpp"

#include <fmt/format.h>

#include "app/commands/connect/address.hpp"
#include "app/commands/connect/checked_connect.hpp"
#include "app/commands/connect/cloud_lease.hpp"
#include "app/commands/connect/peer_code.hpp"
#include "app/commands/connect/private_cloud.hpp"
#include "app/commands/connect/upgrade_backoff.hpp"
#include "app/commands/host_view.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/diag/diag.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/connect/session_telemetry.hpp"
#include "zivara/cloud/connect/smart_connect.hpp"
#include "zivara/cloud/relay/private_node_peers.hpp"
#include "zivara/preflight/preflight.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara_app_lib::commands {

namespace cl = wevi_zivara::client;
namespace cloud = wevi_zivara::cloud;
namespace proto = wevi_proto::cloud;
using wevi_proto::unicode::trim_white_space;
using ClientPtr = ZivaraAppState::ClientPtr;
using View = std::optional<ConnectedHostView>;

namespace {

wevi_proto::ZivaraNodeKind desktop_kind_of(std::string_view platform) {
  if (platform == "windows") return wevi_proto::ZivaraNodeKind::WindowsDesktop;
  if (platform == "macos") return wevi_proto::ZivaraNodeKind::MacOsDesktop;
  if (platform == "android") return wevi_proto::ZivaraNodeKind::AndroidDevice;
  return wevi_proto::ZivaraNodeKind::LinuxDesktop;
}

// What an attempt carries to the host: the PIN (typed, else the bookmark's),
// the account and the private cloud's scope, this device's name.
struct UpgradeContext {
  HeldPin pin;
  std::optional<std::string> cloud_url, token, user_id;
  std::optional<cloud::StandbySelfHostedConfig> config;
  std::string device_name;
};

void fill_context(ZivaraAppState& state, const std::string& host, std::optional<std::string>& typed,
                  UpgradeContext& c) {
  if (typed && !trim_white_space(*typed).empty()) {
    c.pin.value = std::move(typed);
  } else if (auto b = bookmark_of(state, host)) {
    c.pin.value = std::move(b->security_pin);
  }
  wipe_pin(typed);
  (void)state.account.read([&](const AccountSessionView& a) {
    c.cloud_url = a.cloud_url;
    c.token = a.access_token;
    if (a.lease) c.user_id = a.lease->user_id;
  });
  c.config = private_cloud_config(state);
  // A blank key has no scope.
  if (!c.user_id && !c.cloud_url && c.config && c.config->access_token &&
      !trim_white_space(*c.config->access_token).empty())
    c.user_id = proto::private_node_scope_id(trim_white_space(*c.config->access_token));
  c.device_name = resolve_local_device_name(state.data_dir);
}

// Why a try found no direct path, in the diagnostic log: a person is told only
// that none can be made now.
void note_no_direct_path(std::string_view host, std::string_view why) {
  wevi_proto::diag::record_diag(wevi_proto::diag::DiagLevel::Info, "net.upgrade",
                                fmt::format("no direct path to {}: {}", host, why));
}

std::optional<proto::MeshNodeSummary> first_with_id(std::vector<proto::MeshNodeSummary> nodes, std::string_view id) {
  for (auto& n : nodes)
    if (n.device_id == id) return std::move(n);
  return std::nullopt;
}

asio::awaitable<std::optional<proto::MeshNodeSummary>> find_mesh_node(const UpgradeContext& c,
                                                                      const cloud::CloudClient* cloud_client,
                                                                      const std::string& host,
                                                                      const SilentUpgradeEnv& env) {
  if (cloud_client && c.token && !trim_white_space(*c.token).empty()) {
    auto listing = wevi_zivara::rt::with_timeout(cloud_client->list_nodes(*c.token), env.cloud_nodes_limit);
    auto listed = co_await std::move(listing);
    if (!listed)
      note_no_direct_path(host, "the cloud did not list the account's devices in time");
    else if (!*listed)
      note_no_direct_path(host, "the cloud's device listing failed: " + listed->error());
    else if (auto n = first_with_id(std::move(**listed), host))
      co_return n;
  }
  if (c.config) {
    auto listing = wevi_zivara::rt::with_timeout(
        cloud::list_private_node_peers(c.config->ws_url, c.config->access_token), env.private_peers_limit);
    auto listed = co_await std::move(listing);
    if (listed && *listed)
      if (auto n = first_with_id(std::move(**listed), host)) co_return n;
  }
  co_return std::nullopt;
}

// The new session in the old one's place, if the registry still holds the
// old one, connected; else the new one is let go.
asio::awaitable<View> adopt(ZivaraAppState& state, const std::string& host, const ClientPtr& old_session,
                            ClientPtr fresh, std::optional<proto::MeshNodeSummary> node) {
  auto copying = fresh->clone_stream_state_from(old_session);
  co_await std::move(copying);
  ConnectedHostView view = connected_host_view(*fresh, fresh->identity.endpoint_url, fresh->is_connected());
  view.transport_kind = ConnectionTransportKind::DirectP2p;
  const bool swapped = state.clients->clients
                           .with([&](ZivaraAppState::Clients::Map& m) {
                             auto it = m.find(host);
                             if (it == m.end() || it->second != old_session || !old_session->is_connected())
                               return false;
                             it->second = fresh;
                             return true;
                           })
                           .value_or(false);
  if (!swapped) {
    fresh->disconnect();
    co_return std::nullopt;
  }
  state.record_authorized_session_lease(*fresh, fresh->identity.endpoint_url, std::move(node), std::nullopt,
                                        std::nullopt);
  state.clear_silent_upgrade_backoff(host);
  old_session->disconnect();
  co_return view;
}

asio::awaitable<View> upgrade_relayed(ZivaraAppState& state, const std::string& host, const ClientPtr& old_session,
                                      std::optional<std::string>& typed, bool nic_changed,
                                      const SilentUpgradeEnv& env) {
  if (nic_changed) {
    restart_silent_upgrade_backoff(state, host);
    wevi_zivara::preflight::invalidate_udp_preflight_cache();
  } else if (silent_upgrade_backing_off(state, host)) {
    note_no_direct_path(host, "backing off after a failed try");
    maybe_rebind_udp_throttled(state, host, *old_session, false);
    co_return std::nullopt;
  }
  UpgradeContext c;
  fill_context(state, host, typed, c);
  std::shared_ptr<const cloud::CloudClient> cloud_client;
  if (c.cloud_url) cloud_client = std::make_shared<const cloud::CloudClient>(cloud::CloudClient::create(*c.cloud_url));

  auto finding = find_mesh_node(c, cloud_client.get(), host, env);
  std::optional<proto::MeshNodeSummary> node = co_await std::move(finding);
  if (!node) node = fallback_mesh_node(*old_session, c.user_id, c.pin.value.has_value());

  cloud::SmartConnectInputs in;
  in.security_pin = c.pin.value;
  in.controller_device_id = state.device_id;
  in.controller_device_name = c.device_name;
  in.controller_os = "linux";
  in.target = *node;
  in.cloud = cloud_client.get();
  in.access_token = c.token;
  in.scope_id = c.user_id;
  in.silent = true;
  HelloCredentials credentials = hello_credentials(state, false);
  in.context.lease = std::move(credentials.lease);
  in.context.lease_identity = std::move(credentials.lease_identity);
  if (env.race) in.env = env.race();
  auto racing = wevi_zivara::rt::with_timeout(cloud::smart_connect_mesh_node_internal(std::move(in)), env.race_limit);
  auto raced = co_await std::move(racing);
  if (!raced || !*raced) {
    note_no_direct_path(host, raced ? raced->error() : std::string("no path answered in time"));
    record_silent_upgrade_failure(state, host);
    maybe_rebind_udp_throttled(state, host, *old_session, nic_changed);
    co_return std::nullopt;
  }
  auto [fresh, kind] = std::move(**raced);
  cloud::maybe_spawn_p2p_session_telemetry(cloud_client, c.token, state.device_id, c.device_name, "linux",
                                           node->device_id, fresh, kind);
  if (fresh->identity.host_id != host) {
    fresh->disconnect();
    record_silent_upgrade_failure(state, host);
    co_return std::nullopt;
  }
  auto adopting = adopt(state, host, old_session, std::move(fresh), std::move(node));
  co_return co_await std::move(adopting);
}

asio::awaitable<View> upgrade_direct(ZivaraAppState& state, const std::string& host, const ClientPtr& old_session,
                                     std::optional<std::string>& typed, bool nic_changed, const SilentUpgradeEnv& env) {
  if (is_private_lan_endpoint_str(old_session->identity.endpoint_url) || !nic_changed) {
    maybe_rebind_udp_throttled(state, host, *old_session, nic_changed);
    co_return std::nullopt;
  }
  wevi_zivara::preflight::invalidate_udp_preflight_cache();
  UpgradeContext c;
  fill_context(state, host, typed, c);
  auto probing = wevi_zivara::discovery::probe_lan_peer_instant(
      host, {}, env.lan_probe_ms, env.probe_net ? env.probe_net() : wevi_zivara::discovery::ProbeNet::production());
  const std::optional<std::string> endpoint = co_await std::move(probing);
  if (!endpoint) {
    maybe_rebind_udp_throttled(state, host, *old_session, true);
    co_return std::nullopt;
  }
  // A host known only from its beacon gets the PIN, not the account's
  // credentials; a bookmark that pins its key vouches for it.
  HelloCredentials credentials;
  if (bookmark_key_of(state, host)) {
    credentials = hello_credentials(state, false);
    credentials.account_user_id = c.user_id;
  }
  auto request = make_connect_request(state, *endpoint, c.pin.value, std::move(credentials));
  auto connecting = wevi_zivara::rt::with_timeout(
      connect_expecting(state, std::move(request), false, {host, std::nullopt}, false), env.lan_connect_limit);
  auto connected = co_await std::move(connecting);
  if (!connected || !*connected) {
    maybe_rebind_udp_throttled(state, host, *old_session, true);
    co_return std::nullopt;
  }
  auto adopting = adopt(state, host, old_session, std::move(**connected), std::nullopt);
  co_return co_await std::move(adopting);
}

}  // namespace

proto::MeshNodeSummary fallback_mesh_node(const cl::WrpZivaraClient& session,
                                          std::optional<std::string> account_user_id, bool has_pin) {
  proto::MeshNodeSummary n;
  n.device_id = session.identity.host_id;
  n.user_id = account_user_id.value_or("");
  n.display_name = session.identity.host_name;
  n.os_platform = session.identity.host_platform;
  n.node_kind = desktop_kind_of(session.identity.host_platform);
  n.public_key_hex = session.identity.host_identity_pubkey_hex;
  n.online = true;
  n.wrp_port = kDefaultWrpPort;
  n.requires_pin = has_pin;
  n.targets = session.cached_targets();
  n.last_seen_ms = 0;
  return n;
}

asio::awaitable<View> try_silent_upgrade_connection_inner(std::shared_ptr<ZivaraAppState> state, std::string host_id,
                                                          std::optional<std::string> security_pin,
                                                          bool force_safe_relay, bool nic_changed,
                                                          SilentUpgradeEnv env) {
  HeldPin typed(std::move(security_pin));
  if (force_safe_relay) co_return std::nullopt;
  const std::string host(trim_white_space(host_id));
  if (host.empty() || host == state->device_id) co_return std::nullopt;
  // Only tried: an upgrade never waits for another connect of the host.
  const auto host_lock = state->connect_lock_for(host);
  if (!host_lock->try_lock()) {
    note_no_direct_path(host, "another connect of the host is running");
    co_return std::nullopt;
  }
  const ConnectLock::Guard host_held(host_lock.get());
  const auto upgrade_lock = state->connect_lock_for("silent_upgrade:" + host);
  if (!upgrade_lock->try_lock()) {
    note_no_direct_path(host, "another try is running");
    co_return std::nullopt;
  }
  const ConnectLock::Guard upgrade_held(upgrade_lock.get());

  auto found = state->clients->find(host);
  if (!found || !*found || !(*found)->is_connected()) {
    note_no_direct_path(host, "no session is connected");
    co_return std::nullopt;
  }
  const ClientPtr old_session = std::move(*found);
  ensure_active_cloud_lease_synced(*state);
  if (old_session->identity.via_relay) {
    auto upgrading = upgrade_relayed(*state, host, old_session, typed.value, nic_changed, env);
    co_return co_await std::move(upgrading);
  }
  auto upgrading = upgrade_direct(*state, host, old_session, typed.value, nic_changed, env);
  co_return co_await std::move(upgrading);
}

}  // namespace wevi_zivara_app_lib::commands
