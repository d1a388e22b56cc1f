#include "app/commands/connect/launch_ready.hpp"

#include <fmt/format.h>

#include "app/commands/connect/cloud_lease.hpp"
#include "app/commands/connect/pipeline.hpp"
#include "app/commands/host_view.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/session.hpp"
#include "zivara/cloud/connect/smart_connect.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

namespace cl = wevi_zivara::client;
using wevi_proto::unicode::trim_white_space;

struct Account {
  std::optional<std::string> cloud_url, access_token, lease_user_id;
  bool signed_in() const { return cloud_url && access_token; }
};

Account read_account(ZivaraAppState& state) {
  return state.account
      .read([](const AccountSessionView& a) {
        return Account{a.cloud_url, a.access_token, a.lease ? std::optional(a.lease->user_id) : std::nullopt};
      })
      .value_or(Account{});
}

// What the command knows of the link's host before it connects.
struct Known {
  std::string host;  // the link's host id, trimmed
  std::optional<wevi_zivara::vault::SavedHostBookmark> bookmark;
  std::optional<std::string> lease_addr;  // the host's session lease's address
  std::optional<std::string> direct;
  ~Known() {
    if (bookmark) wipe_pin(bookmark->security_pin);
  }
  bool vouched(std::string_view address) const { return launch_address_vouched(address, bookmark, lease_addr); }
};

// The connect to `address`: with the bookmark's PIN and the account's
// credentials (its token only when `with_token`) only where the host's
// records vouch for it.
ConnectRequest request_for(ZivaraAppState& state, const Known& known, std::string address, bool with_token) {
  std::optional<std::string> pin;
  HelloCredentials credentials;
  if (known.vouched(address)) {
    if (known.bookmark) pin = known.bookmark->security_pin;
    credentials = hello_credentials(state, false);
    if (!with_token) credentials.account_token.reset();
  }
  auto r = make_connect_request(state, std::move(address), std::move(pin), std::move(credentials));
  r.ctx.expected_host_id = known.host;
  return r;
}

asio::awaitable<cl::ClientResult> dial(ZivaraAppState& state, const Known& known, std::string address,
                                       bool with_token) {
  auto r = request_for(state, known, std::move(address), with_token);
  auto connect = cl::connect_with_account(std::move(r.args), std::move(r.ctx));
  co_return co_await std::move(connect);
}

// The first direct try: the host must answer within the bound, but once it
// has (and asks its person or a PIN), the wait for that answer is not cut: a
// person who allowed the connect is not asked a second time.
asio::awaitable<std::optional<cl::ClientResult>> try_direct_first(ZivaraAppState& state, const Known& known) {
  auto r = request_for(state, known, *known.direct, true);
  auto probe = cl::connect_probe_with_account(std::move(r.args), std::move(r.ctx));
  auto reached = co_await wevi_zivara::rt::with_timeout(std::move(probe), kLaunchDirectTryLimit);
  if (!reached || !*reached) co_return std::nullopt;
  auto stage = std::move(**reached);
  co_return co_await stage.finish();
}

asio::awaitable<cl::ClientResult> via_mesh(ZivaraAppState& state, const Known& known, const Account& account,
                                           const LaunchEnv& env) {
  auto cloud = wevi_zivara::cloud::CloudClient::create(*account.cloud_url);
  auto listing = cloud.list_nodes(*account.access_token);
  auto nodes = co_await std::move(listing);
  if (!nodes) co_return cl::ClientResult(std::unexpect, std::move(nodes.error()));
  const auto node = std::find_if(nodes->begin(), nodes->end(), [&](const auto& n) {
    return n.device_id == known.host || n.display_name == known.host;
  });
  if (node == nodes->end())
    co_return cl::ClientResult(
        std::unexpect,
        fmt::format("host '{}' is unreachable directly and not found under your Wevi account mesh", known.host));
  // Smart connect reaches the node's device or nobody: a node found by its
  // display name that is another device could never pass as the link's host.
  if (node->device_id != known.host)
    co_return cl::ClientResult(std::unexpect, cl::host_identity_mismatch_text(known.host, node->device_id));
  const auto relays = wevi_zivara::cloud::load_self_hosted_relays(state.data_dir);
  wevi_zivara::cloud::SmartConnectInputs in;
  if (known.bookmark) in.security_pin = known.bookmark->security_pin;
  in.controller_device_id = state.device_id;
  in.controller_device_name = resolve_local_device_name(state.data_dir);
  in.controller_os = "linux";
  in.target = *node;
  in.cloud = &cloud;
  in.access_token = account.access_token;
  in.scope_id = account.lease_user_id;
  in.self_hosted_relay = relays.empty() ? nullptr : &relays.front();
  auto credentials = hello_credentials(state, false);
  in.context.lease = std::move(credentials.lease);
  in.context.lease_identity = std::move(credentials.lease_identity);
  in.env = env.smart_connect;
  auto race = wevi_zivara::cloud::smart_connect_mesh_node(std::move(in));
  auto won = co_await std::move(race);
  if (!won) co_return cl::ClientResult(std::unexpect, std::move(won.error()));
  co_return cl::ClientResult(std::move(won->first));
}

// A client is the link's host only with the link's host id and the key its
// bookmark saved.
std::expected<void, std::string> check_identity(const cl::WrpZivaraClient& client, const Known& known) {
  if (client.identity.host_id != known.host)
    return std::unexpected(cl::host_identity_mismatch_text(known.host, client.identity.host_id));
  if (known.bookmark && known.bookmark->host_identity_pubkey_hex)
    return cl::verify_pinned_host_identity(client, *known.bookmark->host_identity_pubkey_hex);
  return {};
}

asio::awaitable<cl::ClientResult> connect_for_launch(ZivaraAppState& state, const Known& known, const LaunchEnv& env) {
  const Account account = read_account(state);
  if (known.direct) {
    auto first = try_direct_first(state, known);
    if (auto answered = co_await std::move(first)) co_return std::move(*answered);
  }
  if (!account.signed_in()) {
    auto attempt = dial(state, known, known.direct.value_or(known.host), false);
    co_return co_await std::move(attempt);
  }
  auto mesh = via_mesh(state, known, account, env);
  co_return co_await std::move(mesh);
}

}  // namespace

std::optional<std::string> launch_direct_address(const wevi_proto::url::ZivaraAppLaunchUri& link,
                                                 const std::optional<wevi_zivara::vault::SavedHostBookmark>& bookmark) {
  std::optional<std::string> a = link.addr ? link.addr : bookmark ? std::optional(bookmark->addr) : std::nullopt;
  if (a && a->find(':') == std::string::npos) return std::nullopt;
  return a;
}

bool launch_address_vouched(std::string_view address,
                            const std::optional<wevi_zivara::vault::SavedHostBookmark>& bookmark,
                            const std::optional<std::string>& lease_addr) {
  return (bookmark && bookmark->addr == address) || (lease_addr && *lease_addr == address);
}

asio::awaitable<HostViewResult> ensure_zivara_app_ready_inner(std::shared_ptr<ZivaraAppState> state,
                                                              wevi_proto::url::ZivaraAppLaunchUri launch,
                                                              LaunchEnv env) {
  Known known;
  known.host = std::string(trim_white_space(launch.host));
  known.bookmark = bookmark_of(*state, launch.host);
  ZivaraAppState::ClientPtr client;
  if (auto registered = get_client(*state, launch.host); registered && (*registered)->is_connected()) {
    if (auto same = check_identity(**registered, known); !same) co_return std::unexpected(std::move(same.error()));
    client = std::move(*registered);
  } else {
    ensure_active_cloud_lease_synced(*state);
    if (auto lease = state->lookup_authorized_session_lease(known.host); lease && lease->host_id == known.host)
      known.lease_addr = std::move(lease->direct_addr);
    known.direct = launch_direct_address(launch, known.bookmark);
    auto connect = connect_for_launch(*state, known, env);
    auto connected = co_await std::move(connect);
    if (!connected) co_return std::unexpected(std::move(connected.error()));
    client = std::move(*connected);
    if (auto same = check_identity(*client, known); !same) {
      client->disconnect();
      co_return std::unexpected(std::move(same.error()));
    }
    state->record_authorized_session_lease(*client, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    (void)register_client(*state, client);
  }
  auto ready = client->ensure_app_ready(launch.target, launch.package_name, launch.orientation);
  if (auto made = co_await std::move(ready); !made) co_return std::unexpected(std::move(made.error()));
  co_return connected_host_view(*client, client->identity.endpoint_url, client->is_connected());
}

}  // namespace wevi_zivara_app_lib::commands
