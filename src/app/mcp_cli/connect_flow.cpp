// Connecting a device for an agent without anybody at this computer: from what the data
// directory already holds, in a fixed order (a live session, a saved bookmark with its
// PIN and pinned host key, the stored cloud session's mesh node, the standby private
// cloud's peer or its relay room by nine digits, a plain address), ending in the session
// table or in one structured error.
#include <algorithm>
#include <charconv>

#include <asio/ip/address.hpp>

#include "app/mcp_cli/cloud_credentials.hpp"
#include "app/mcp_cli/headless_host.hpp"
#include "proto/cloud/private_node.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

namespace cl = wevi_zivara::client;
namespace cc = wevi_zivara::cloud;
namespace vault = wevi_zivara::vault;

namespace {

bool is_ip_address(std::string_view text) {
  std::error_code ec;
  (void)asio::ip::make_address(std::string(text), ec);
  return !ec;
}

// Letters, digits, '.', '-' and '_': a host name as a DNS name or an IPv4 address.
bool is_plain_host_name(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// The bookmarks of one connect, with their PINs wiped when it ends however it ends.
struct LoadedBookmarks {
  std::vector<vault::SavedHostBookmark> list;
  ~LoadedBookmarks() {
    for (auto& b : list)
      if (b.security_pin) vault::secure_zero(*b.security_pin);
  }
};

mc::McpStructuredError flow_error(std::string code, std::string message) {
  return mc::McpStructuredError::new_error(std::move(code), std::move(message), false, false);
}

// A host reached by its address, bookmarked so that a later connect finds it by its id:
// its address and the key it presented, pinned from now on (no PIN: it let this
// controller in, and a trusted controller needs none). A bookmark of the same id moves
// to the address unless it pins another key; the list is the one this connect loaded.
void remember_reached_host(const std::filesystem::path& data_dir, std::vector<vault::SavedHostBookmark>& list,
                           const cl::WrpZivaraClient& reached, const std::string& address) {
  const cl::ClientIdentity& id = reached.identity;
  if (id.host_id.empty()) return;
  const auto same = std::find_if(list.begin(), list.end(), [&](const auto& b) { return b.host_id == id.host_id; });
  if (same == list.end()) {
    list.push_back({id.host_id, id.host_name, address, std::nullopt, id.host_identity_pubkey_hex});
  } else {
    if (same->host_identity_pubkey_hex && !cl::verify_pinned_host_identity(reached, *same->host_identity_pubkey_hex))
      return;
    same->addr = address;
    if (!same->host_identity_pubkey_hex) same->host_identity_pubkey_hex = id.host_identity_pubkey_hex;
  }
  vault::save_saved_host_bookmarks(data_dir, list);
}

}  // namespace

std::optional<std::string> direct_dial_address(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (is_ip_address(input)) {
    if (input.find(':') != std::string_view::npos) return std::string(input);
    return std::string(input) + ":" + std::to_string(kDefaultHostPort);
  }
  const auto colon = input.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = input.substr(0, colon), port = input.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535)
    return std::nullopt;
  const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']' &&
                         host.substr(1, host.size() - 2).find(':') != std::string_view::npos &&
                         is_ip_address(host.substr(1, host.size() - 2));
  if (!bracketed && !is_plain_host_name(host)) return std::nullopt;
  return std::string(input);
}

asio::awaitable<HeadlessCliMcpHost::ConnectResult> HeadlessCliMcpHost::connect_authorized_device(std::string host_id,
                                                                                                 bool ask_trust) {
  const std::string input(wevi_proto::unicode::trim_white_space(host_id));
  for (;;) {
    // Lead this connect, or wait for the one already running for the same id.
    std::optional<wevi_zivara::rt::WatchSender<PendingResult>> lead;
    std::optional<wevi_zivara::rt::WatchReceiver<PendingResult>> follow;
    const auto joined = pending_connects_.with([&](auto& pending) {
      if (const auto it = pending.find(input); it != pending.end()) {
        follow.emplace(it->second);
        return;
      }
      auto [tx, rx] = wevi_zivara::rt::make_watch<PendingResult>(std::nullopt);
      pending.emplace(input, std::move(rx));
      lead.emplace(std::move(tx));
    });
    if (!joined) co_return co_await run_connect_flow(input, ask_trust);
    if (lead) {
      // Leaves the table of running connects also when this connect is abandoned; the
      // sender then goes without a result and the waiting connects try again.
      struct Unlist {
        HeadlessCliMcpHost& host;
        const std::string& input;
        ~Unlist() {
          (void)host.pending_connects_.with([&](auto& pending) { pending.erase(input); });
        }
      } unlist{*this, input};
      auto result = co_await run_connect_flow(input, ask_trust);
      lead->send(result);
      co_return result;
    }
    for (;;) {
      if (auto done = follow->borrow()) co_return std::move(*done);
      if (!co_await follow->changed()) break;
    }
    if (auto done = follow->borrow()) co_return std::move(*done);
  }
}

asio::awaitable<HeadlessCliMcpHost::ConnectResult> HeadlessCliMcpHost::run_connect_flow(std::string input,
                                                                                        bool ask_trust) {
  if (auto live = get_connected_client(input)) co_return live;
  LoadedBookmarks bookmarks{vault::load_saved_host_bookmarks(data_dir_)};
  const auto bookmark = std::find_if(bookmarks.list.begin(), bookmarks.list.end(),
                                     [&](const auto& b) { return b.host_id == input || b.addr == input; });
  const bool has_bookmark = bookmark != bookmarks.list.end();
  if (has_bookmark)
    if (auto live = get_connected_client(bookmark->host_id)) co_return live;
  // Refused before anything is dialled; the insertion checks again against the id the
  // host presents.
  if (session_limit_reached_for(input))
    co_return std::unexpected(flow_error("SESSION_LIMIT", std::string(kSessionLimitText)));

  const std::string device_name = headless_device_name(data_dir_, process_env());
  const HeadlessCloudCredentials creds = load_headless_cloud_credentials(data_dir_);
  const auto account_lease = cc::active_cloud_lease();
  const auto standby = cc::load_standby_self_hosted(data_dir_);
  // Named arguments: g++ 12 may destroy a temporary argument of a call inside a
  // co_await expression twice.
  auto dial = [&](std::string address, std::optional<std::string> pin, bool with_account) {
    cl::ConnectArgs a;
    a.address = std::move(address);
    a.client_name = device_name;
    a.client_platform = "linux";
    a.security_pin = std::move(pin);
    a.trust_this_device = ask_trust;
    if (with_account) {
      a.account_token = creds.access_token;
      a.account_user_id = creds.account_user_id;
    }
    cl::ConnectContext ctx;
    if (with_account) cl::attach_account_lease(ctx, account_lease, data_dir_);
    return cl::connect_with_account(std::move(a), std::move(ctx));
  };
  auto checked_insert = [&](mc::ClientHandle client,
                            const std::optional<std::string>& pinned_key) -> HeadlessCliMcpHost::ConnectResult {
    if (pinned_key)
      if (auto same = cl::verify_pinned_host_identity(*client, *pinned_key); !same) {
        client->disconnect();
        return std::unexpected(flow_error("HOST_IDENTITY_MISMATCH", same.error()));
      }
    return insert_client_bounded(std::move(client));
  };
  // The first bookmark of a node's device, for its PIN and pinned key.
  auto bookmark_of = [&](const std::string& device_id) -> const vault::SavedHostBookmark* {
    const auto it = std::find_if(bookmarks.list.begin(), bookmarks.list.end(),
                                 [&](const auto& b) { return b.host_id == device_id; });
    return it == bookmarks.list.end() ? nullptr : &*it;
  };

  std::optional<std::string> last_error;
  if (has_bookmark) {
    if (!bookmark->security_pin && pin_source_) bookmark->security_pin = pin_source_(bookmark->host_id);
    auto connected = co_await dial(bookmark->addr, bookmark->security_pin, true);
    if (connected) co_return checked_insert(std::move(*connected), bookmark->host_identity_pubkey_hex);
    last_error = std::move(connected.error());
  }

  RouteContext route;
  route.host_id = input;
  route.controller_id = device_id_;
  route.trust = ask_trust;
  route.device_name = device_name;
  route.relay = selected_relay(data_dir_, standby);
  route.account_lease = account_lease;
  route.data_dir = data_dir_;
  route.add_secret(creds.access_token);
  if (standby) route.add_secret(standby->access_token);
  const std::string digits = id_digits(input);

  // The cloud's directory: once a node matches there is no other route.
  bool cloud_ended = false;
  if (creds.cloud_url && creds.access_token) {
    const auto cloud = cc::CloudClient::create(*creds.cloud_url);
    auto listing = list_cloud_nodes_into_cache(cloud, *creds.access_token, data_dir_ / kMeshPeersCacheFileName);
    const auto nodes = co_await std::move(listing);
    // Refused, the stored session is of no more use: it goes, so that the status says
    // so too, and the failure below says how to sign in again.
    if (!nodes && cloud_ended_session(nodes.error())) {
      wevi_zivara::cloud::clear_cloud_session(data_dir_);
      cloud_ended = true;
    }
    if (const auto node = nodes ? match_mesh_node(*nodes, {input}, digits) : std::nullopt) {
      const auto* saved = bookmark_of(node->device_id);
      RouteContext via_cloud = route;
      if (saved) via_cloud.pin = saved->security_pin;
      auto connect = smart_connect_node(via_cloud, *node, &cloud, creds.access_token, creds.account_user_id);
      auto connected = co_await std::move(connect);
      if (!connected) co_return std::unexpected(route_failure(via_cloud, "cloud_mesh_node", connected.error()));
      co_return checked_insert(std::move(*connected),
                               saved ? saved->host_identity_pubkey_hex : std::optional<std::string>());
    }
  }

  // The standby private cloud: its directory, else its relay room of the nine digits.
  if (standby) {
    const std::optional<std::string_view> key =
        standby->access_token ? std::optional<std::string_view>(*standby->access_token) : std::nullopt;
    const std::string scope = wevi_proto::cloud::private_node_scope_id(key);
    auto listing = list_standby_peers(*standby);
    const auto peers = co_await std::move(listing);
    if (const auto peer = peers ? match_mesh_node(*peers, {input}, digits) : std::nullopt) {
      const auto* saved = bookmark_of(peer->device_id);
      RouteContext via_peer = route;
      if (saved) via_peer.pin = saved->security_pin;
      auto connect = smart_connect_node(via_peer, *peer, nullptr, std::nullopt, scope);
      auto connected = co_await std::move(connect);
      if (!connected) co_return std::unexpected(route_failure(via_peer, "private_cloud_peer", connected.error()));
      // A private cloud's directory carries no host key: the one the user's bookmark
      // pinned is the only check of the host reached.
      co_return checked_insert(std::move(*connected),
                               saved ? saved->host_identity_pubkey_hex : std::optional<std::string>());
    }
    if (digits.size() == 9) {
      auto connect = connect_standby_room(route, *standby, digits, false);
      auto connected = co_await std::move(connect);
      if (!connected) co_return std::unexpected(route_failure(route, "private_relay_room", connected.error()));
      co_return insert_client_bounded(std::move(*connected));
    }
  }

  // A plain address only, never with the account's token: the agent chose it.
  if (const auto address = direct_dial_address(input)) {
    auto connected = co_await dial(*address, std::nullopt, false);
    // A name the cloud would have known: its refusal is what went wrong.
    if (!connected && cloud_ended)
      co_return std::unexpected(flow_error("CREDENTIAL_REQUIRED", std::string(kCloudEndedSession)));
    if (!connected) co_return std::unexpected(mc::McpStructuredError::from_backend_err(connected.error(), false));
    remember_reached_host(data_dir_, bookmarks.list, **connected, *address);
    co_return insert_client_bounded(std::move(*connected));
  }
  if (last_error) co_return std::unexpected(mc::McpStructuredError::from_backend_err(*last_error, false));
  if (cloud_ended) co_return std::unexpected(flow_error("CREDENTIAL_REQUIRED", std::string(kCloudEndedSession)));
  co_return std::unexpected(flow_error(
      "CREDENTIAL_REQUIRED", "device '" + input + "' is not paired or requires PIN authentication in Wevi Zivara GUI"));
}

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
