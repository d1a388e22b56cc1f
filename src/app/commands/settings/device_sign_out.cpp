/*
 * Signs another desktop of the account out by up to three routes: a connection already open, its
 * LAN addresses, and the cloud. The LAN is tried only when the open connection did not do it, but
 * the cloud is told whenever there is a session, even after a direct success. One success on a
 * route is enough for the whole command. Errors are remembered along the way and matter only when
 * all routes tried have failed.
 */
#include "app/commands/settings/device_sign_out.hpp"

#include "app/commands/connect/checked_connect.hpp"
#include "app/commands/connect/cloud_lease.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

namespace cl = wevi_zivara::client;

struct SignOutAccount {
  std::optional<std::string> cloud_url, access_token, user_id;
};

// An account that cannot be read gives three empty fields, so the LAN attempts run without
// credentials and the cloud step is skipped.
SignOutAccount sign_out_account_values(const ZivaraAppState& state) {
  return state.account
      .read([](const AccountSessionView& a) {
        SignOutAccount s{a.cloud_url, a.access_token, std::nullopt};
        if (a.lease) s.user_id = a.lease->user_id;
        return s;
      })
      .value_or(SignOutAccount{});
}

// The open connection to the target, when there is one still connected.
ZivaraAppState::ClientPtr open_client_of(const ZivaraAppState& state, std::string_view target) {
  // Three cases count as no connection: nothing found, an empty pointer, and a client that has
  // since disconnected.
  auto found = state.clients->find(target);
  if (!found || !*found || !(*found)->is_connected()) return nullptr;
  return *found;
}

void forget_client(ZivaraAppState& state, std::string_view target, const ZivaraAppState::ClientPtr& client) {
  (void)state.clients->clients.with([&](ZivaraAppState::Clients::Map& m) {
    // Erased only while the entry is still this client. The caller has awaited in between, and a
    // newer connection stored under the same target must survive.
    auto it = m.find(target);
    if (it != m.end() && it->second == client) m.erase(it);
  });
}

// One LAN address: connected within the limit to the target itself, asked,
// closed whatever it answered. True when it signed out.
asio::awaitable<bool> sign_out_at(ZivaraAppState& state, std::string address, std::string target,
                                  const SignOutAccount& account) {
  ConnectRequest request;
  request.args.address = std::move(address);
  request.args.client_name = std::string(kSignOutClientName);
  request.args.client_platform = "linux";
  request.args.account_token = account.access_token;
  request.args.account_user_id = account.user_id;
  ExpectedHost expected;
  expected.host_id = std::move(target);
  auto connecting = connect_expecting(state, std::move(request), false, std::move(expected), false);
  auto timed = wevi_zivara::rt::with_timeout(std::move(connecting), kSignOutLanConnectLimit);
  auto connected = co_await std::move(timed);
  // The outer result is the time limit's, the inner one the connect's; both must hold before the
  // client is taken out.
  if (!connected || !*connected) co_return false;
  const auto client = std::move(**connected);
  auto asking = client->sign_out_host_account();
  const auto answer = co_await std::move(asking);
  // Runs before the answer is looked at, so a refusal closes this temporary connection as well.
  client->disconnect();
  co_return answer.has_value();
}

}  // namespace

std::vector<std::string> sign_out_lan_candidates(const std::optional<std::vector<std::string>>& lan_addrs) {
  std::vector<std::string> out;
  if (!lan_addrs) return out;
  for (const auto& addr : *lan_addrs) {
    // The limit counts accepted entries, not those read: of 20 addresses with 3 blank, the first
    // 16 of the other 17 are kept.
    if (out.size() == kSignOutMaxLanAddrs) break;
    // The colon is part of the suffix, so port 0 is dropped while ":10" or ":80" stays. Trimming
    // serves only the blank test; the address is kept as given.
    if (wevi_proto::unicode::trim_white_space(addr).empty() || addr.ends_with(":0")) continue;
    out.push_back(addr);
  }
  return out;
}

asio::awaitable<std::expected<void, std::string>> zivara_sign_out_desktop_device(
    std::shared_ptr<ZivaraAppState> state, std::string target_device_id,
    std::optional<std::vector<std::string>> lan_addrs) {
  // Refused before anything is contacted. The comparison ignores white space around the given id,
  // so a padded id of this computer is caught too.
  if (wevi_proto::unicode::trim_white_space(target_device_id) == state->device_id)
    co_return std::unexpected(std::string(kSignOutThisDevice));
  bool signed_out = false;
  std::string first_error;

  if (const auto client = open_client_of(*state, target_device_id)) {
    auto asking = client->sign_out_host_account();
    auto answer = co_await std::move(asking);
    if (answer) {
      // Disconnected and forgotten only after a success; on an error the connection stays open and
      // in the map, and its text becomes first_error.
      client->disconnect();
      forget_client(*state, target_device_id, client);
      signed_out = true;
    } else {
      first_error = std::move(answer.error());
    }
  }

  // The lease is synced before the account values are copied, because the copy is what both the
  // LAN attempts and the cloud call use from here on.
  ensure_active_cloud_lease_synced(*state);
  const SignOutAccount account = sign_out_account_values(*state);

  if (!signed_out) {
    // Addresses are tried one after another until one succeeds, so 16 dead ones can take 16 x 1.2
    // s = 19.2 s in connecting alone. Their failures leave no error text.
    for (const auto& address : sign_out_lan_candidates(lan_addrs)) {
      auto attempt = sign_out_at(*state, address, target_device_id, account);
      if (co_await std::move(attempt)) {
        signed_out = true;
        break;
      }
    }
  }

  if (account.cloud_url && account.access_token) {
    const auto cloud = wevi_zivara::cloud::CloudClient::create(*account.cloud_url);
    const wevi_proto::cloud::CloudZivaraDeviceSignOutRequest body{std::string(kSignOutCallerPlatform)};
    auto call = cloud.sign_out_zivara_device(*account.access_token, target_device_id, body);
    auto done = co_await std::move(call);
    // A cloud error fills first_error only if the open connection left none: with "A" from the
    // connection and "B" from the cloud, the caller gets "A".
    if (done)
      signed_out = true;
    else if (first_error.empty())
      first_error = std::move(done.error());
  }

  if (signed_out) co_return std::expected<void, std::string>{};
  if (!first_error.empty()) co_return std::unexpected(std::move(first_error));
  co_return std::unexpected(std::string(kSignOutUnreachable));
}

}  // namespace wevi_zivara_app_lib::commands
