// Connecting a device the user already authorized, for an agent, without showing
// anything: the session it already has, else the address of its bookmark or session
// lease (with the account's token and scope), else its node in the cloud's listing, the
// lease or the cache (smart connect), else the private cloud's peer or relay room of
// nine digits, else the host id itself when it is an address (with neither). The new
// client is registered and its session lease recorded; every failure becomes one
// structured error.
#include <algorithm>
#include <cctype>

#include <asio/ip/address.hpp>

#include "app/mcp/fd_credential.hpp"
#include "app/mcp_gui/gui_host.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::mcp {

namespace mc = wevi_zivara::mcp_core;
namespace cl = wevi_zivara::client;
namespace backend = embedded_cli::backend;
namespace vault = wevi_zivara::vault;

namespace {

constexpr std::uint16_t kBareAddressPort = 17582;

mc::McpStructuredError flow_error(std::string code, std::string message) {
  return mc::McpStructuredError::new_error(std::move(code), std::move(message), false, false);
}

// The address a host id that is itself an address is dialled at: as given when it has
// a colon (host:port, IPv6), an IPv4 address with the default port; none otherwise.
std::optional<std::string> bare_address(const std::string& id) {
  if (id.find(':') != std::string::npos) return id;
  std::error_code ec;
  (void)asio::ip::make_address(id, ec);
  if (ec) return std::nullopt;
  return id + ":" + std::to_string(kBareAddressPort);
}

bool clears_leases(const mc::McpStructuredError& e) {
  if (e.code == "AUTH_FAILED" || e.code == "CREDENTIAL_REQUIRED" || e.code == "HOST_IDENTITY_MISMATCH" ||
      e.code == "AUTH_HOST_KEY_MISMATCH")
    return true;
  std::string lower = e.message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word :
       {"auth_failed", "credential_required", "auth_host_key_mismatch", "host_identity_mismatch", "kicked"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// A PIN wiped when the connect ends however it ends.
struct Credential {
  std::optional<std::string> pin;
  ~Credential() {
    if (pin) vault::secure_zero(*pin);
  }
};

}  // namespace

asio::awaitable<GuiMcpBackendHost::ConnectResult> GuiMcpBackendHost::connect_authorized_device(std::string host_id,
                                                                                               bool ask_trust) {
  std::string requested(wevi_proto::unicode::trim_white_space(host_id));
  const auto lock = state_->connect_lock_for(requested);
  const auto held = co_await lock->lock();
  co_return co_await run_connect_flow(std::move(requested), ask_trust);
}

asio::awaitable<GuiMcpBackendHost::ConnectResult> GuiMcpBackendHost::run_connect_flow(std::string requested,
                                                                                      bool ask_trust) {
  if (auto client = get_connected_client(requested)) co_return client;
  const std::optional<AuthorizedSessionLease> lease = state_->lookup_authorized_session_lease(requested);
  const std::string effective = lease ? lease->host_id : requested;
  if (auto client = get_connected_client(effective)) co_return client;
  auto bookmark = state_->bookmarks
                      .read([&](const auto& list) -> std::optional<vault::SavedHostBookmark> {
                        for (const auto& b : list)
                          if (b.host_id == requested || b.addr == requested || b.host_id == effective) return b;
                        return std::nullopt;
                      })
                      .value_or(std::nullopt);
  struct WipeBookmark {
    std::optional<vault::SavedHostBookmark>& b;
    ~WipeBookmark() {
      if (b && b->security_pin) vault::secure_zero(*b->security_pin);
    }
  } wipe_bookmark{bookmark};
  if (bookmark)
    if (auto client = get_connected_client(bookmark->host_id)) co_return client;
  if (session_limit_reached({requested, effective}))
    co_return std::unexpected(flow_error("SESSION_LIMIT", std::string(kGuiSessionLimitText)));

  std::optional<std::string> access_token, account_scope, cloud_url;
  (void)state_->account.read([&](const AccountSessionView& a) {
    access_token = a.access_token;
    cloud_url = a.cloud_url;
    if (a.lease && !a.lease->user_id.empty()) account_scope = a.lease->user_id;
  });
  const auto standby = standby_config();
  const std::string device_name = resolve_local_device_name(state_->data_dir) + " (MCP)";

  Credential credential;
  credential.pin = take_ephemeral_fd_pin(requested);
  if (!credential.pin) credential.pin = take_ephemeral_fd_pin(effective);
  if (!credential.pin && bookmark) credential.pin = take_ephemeral_fd_pin(bookmark->host_id);
  if (!credential.pin && bookmark) credential.pin = take_ephemeral_fd_pin(bookmark->addr);
  if (!credential.pin && lease)
    if (auto opened = state_->unseal_lease_pin(*lease); opened && !opened->empty()) credential.pin = std::move(opened);
  if (!credential.pin && bookmark) credential.pin = bookmark->security_pin;
  std::optional<std::string> expected_key;
  if (bookmark && bookmark->host_identity_pubkey_hex)
    expected_key = bookmark->host_identity_pubkey_hex;
  else if (lease)
    expected_key = lease->host_identity_pubkey_hex;
  const std::string attempt_id = "mcp-nowait-" + vault::random_uuid_hex();
  const auto account_lease = wevi_zivara::cloud::active_cloud_lease();

  // Named arguments: g++ 12 may destroy a temporary argument of a call inside a
  // co_await expression twice.
  auto dial = [&](std::string address, bool with_account) {
    cl::ConnectArgs a;
    a.address = std::move(address);
    a.client_name = device_name;
    a.client_platform = "linux";
    a.security_pin = credential.pin;
    a.trust_this_device = ask_trust;
    if (with_account) {
      a.account_token = access_token;
      a.account_user_id = account_scope;
    }
    cl::ConnectContext ctx;
    ctx.attempt_id = attempt_id;
    if (with_account) cl::attach_account_lease(ctx, account_lease, state_->data_dir);
    return cl::connect_with_account(std::move(a), std::move(ctx));
  };

  std::optional<std::string> last_error;
  std::optional<std::string> used_address;
  std::optional<wevi_proto::cloud::MeshNodeSummary> used_node;
  cl::ClientResult connected = std::unexpected(std::string());
  bool done = false;
  std::optional<mc::McpStructuredError> failure;
  const std::optional<std::string> known =
      bookmark ? std::optional(bookmark->addr) : (lease ? lease->direct_addr : std::nullopt);
  if (known) {
    connected = co_await dial(*known, true);
    if (connected) {
      used_address = known;
      done = true;
    } else {
      last_error = connected.error();
    }
  }

  // The cloud, the lease's node and the private cloud, each ending the flow once it
  // found the host.
  backend::RouteContext route;
  route.host_id = requested;
  route.controller_id = state_->device_id;
  route.device_name = device_name;
  route.relay = backend::selected_relay(state_->data_dir, standby);
  route.attempt_id = attempt_id;
  route.account_lease = account_lease;
  route.data_dir = state_->data_dir;
  route.add_secret(access_token);
  if (standby) route.add_secret(standby->access_token);
  auto private_scope = [](const std::optional<wevi_proto::cloud::SecretText>& key) {
    return wevi_proto::cloud::private_node_scope_id(key ? std::optional<std::string_view>(key->value) : std::nullopt);
  };
  auto end_with = [&](cl::ClientResult result, std::string_view route_name,
                      std::optional<wevi_proto::cloud::MeshNodeSummary> node) {
    connected = std::move(result);
    done = true;
    if (connected)
      used_node = std::move(node);
    else
      failure = backend::route_failure(route, route_name, connected.error());
  };
  const std::string digits = backend::id_digits(requested);
  const bool cloud_usable = cloud_url && access_token && !wevi_proto::unicode::trim_white_space(*cloud_url).empty() &&
                            !wevi_proto::unicode::trim_white_space(*access_token).empty();
  if (!done && cloud_usable) {
    const auto cloud = wevi_zivara::cloud::CloudClient::create(*cloud_url);
    auto listing =
        backend::list_cloud_nodes_into_cache(cloud, *access_token, state_->data_dir / backend::kMeshPeersCacheFileName);
    const auto nodes = co_await std::move(listing);
    auto node = nodes ? backend::match_mesh_node(*nodes, {requested, effective}, digits) : std::nullopt;
    if (!node && lease && lease->mesh_node) node = lease->mesh_node;
    if (!node)
      node = backend::node_by_id(backend::read_mesh_cache_nodes(state_->data_dir / backend::kMeshPeersCacheFileName),
                                 {requested, effective});
    if (node) {
      // A host found by the cloud may take the PIN its own bookmark keeps.
      if (!credential.pin)
        credential.pin = state_->bookmarks
                             .read([&](const auto& list) -> std::optional<std::string> {
                               for (const auto& b : list)
                                 if (b.host_id == node->device_id) return b.security_pin;
                               return std::nullopt;
                             })
                             .value_or(std::nullopt);
      route.pin = credential.pin;
      auto connect = backend::smart_connect_node(route, *node, &cloud, access_token, account_scope);
      auto result = co_await std::move(connect);
      end_with(std::move(result), "cloud_mesh_node", std::move(node));
    }
  } else if (!done && lease && lease->mesh_node) {
    std::optional<std::string> scope = account_scope;
    if (!scope && route.relay) scope = private_scope(route.relay->access_token);
    route.pin = credential.pin;
    auto connect = backend::smart_connect_node(route, *lease->mesh_node, nullptr, std::nullopt, scope);
    auto result = co_await std::move(connect);
    end_with(std::move(result), "lease_mesh_node", lease->mesh_node);
  }
  if (!done && standby) {
    const std::string scope = wevi_proto::cloud::private_node_scope_id(
        standby->access_token ? std::optional<std::string_view>(*standby->access_token) : std::nullopt);
    auto listing = backend::list_standby_peers(*standby);
    const auto peers = co_await std::move(listing);
    route.pin = credential.pin;
    if (auto peer = peers ? backend::match_mesh_node(*peers, {requested, effective}, digits) : std::nullopt) {
      auto connect = backend::smart_connect_node(route, *peer, nullptr, std::nullopt, scope);
      auto result = co_await std::move(connect);
      end_with(std::move(result), "private_cloud_peer", std::move(peer));
    } else if (digits.size() == 9) {
      auto connect = backend::connect_standby_room(route, *standby, digits, true);
      auto result = co_await std::move(connect);
      end_with(std::move(result), "private_relay_room", std::nullopt);
    }
  }

  if (!done) {
    // The id itself as an address: the agent named it, so it gets no account token.
    if (const auto address = bare_address(requested)) {
      connected = co_await dial(*address, false);
      if (connected)
        used_address = address;
      else
        failure = mc::McpStructuredError::from_backend_err(connected.error(), false);
    } else if (last_error) {
      failure = mc::McpStructuredError::from_backend_err(*last_error, false);
    } else {
      failure =
          flow_error("CREDENTIAL_REQUIRED",
                     "device '" + requested +
                         "' is not yet paired or requires human PIN entry; call wevi_open_panel(panel='pin_auth', "
                         "host_id='" +
                         requested + "')");
    }
  }

  if (!failure) {
    mc::ClientHandle client = std::move(*connected);
    if (expected_key)
      if (auto same = cl::verify_pinned_host_identity(*client, *expected_key); !same) {
        client->disconnect();
        for (const std::string& id : {client->identity.host_id, requested, effective})
          state_->remove_authorized_session_lease(id);
        failure = flow_error("HOST_IDENTITY_MISMATCH", same.error());
      }
    if (!failure) {
      auto registered = register_client(client);
      if (!registered) co_return registered;
      state_->record_authorized_session_lease(*client, used_address, used_node, std::nullopt, credential.pin);
      state_->clear_silent_upgrade_backoff(client->identity.host_id);
      co_return client;
    }
  }
  if (clears_leases(*failure)) {
    state_->remove_authorized_session_lease(requested);
    state_->remove_authorized_session_lease(effective);
    if (bookmark) state_->remove_authorized_session_lease(bookmark->host_id);
  }
  co_return std::unexpected(std::move(*failure));
}

}  // namespace wevi_zivara_app_lib::mcp
