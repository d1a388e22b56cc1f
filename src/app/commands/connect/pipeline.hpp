// The steps around the controller client's connect that the connect commands
// share: the hello's account credentials, the host key a bookmark pins, the
// registry insert that replaces and disconnects an older client, and the
// bookmark a remembered connect leaves. Each lock is held for one copy or
// update, never across a wait.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace wevi_zivara_app_lib::commands {

// Overwrites every byte of the text's allocation (spare capacity too) and
// empties it; an optional one is reset.
void wipe_pin(std::string& pin);
void wipe_pin(std::optional<std::string>& pin);

// A PIN that is wiped when it goes out of scope, whatever path leaves it.
struct HeldPin {
  std::optional<std::string> value;
  HeldPin() = default;
  explicit HeldPin(std::optional<std::string> v) : value(std::move(v)) {}
  HeldPin(const HeldPin&) = delete;
  HeldPin& operator=(const HeldPin&) = delete;
  ~HeldPin() { wipe_pin(value); }
};

// The trimmed PIN; none for an absent or blank one.
std::optional<std::string> effective_pin(std::optional<std::string_view> pin);

// The private cloud's scope id: of the held configuration's access key, else
// of "standby_self_hosted.json"'s; none without a non-blank key.
std::optional<std::string> private_cloud_scope_id(ZivaraAppState& state);

// What a hello carries of the account: its access token, the user id of its
// lease, and the lease itself (with this device's host identity, which
// signs the hello) when the cloud layer holds an active one.
struct HelloCredentials {
  std::optional<std::string> account_token;
  std::optional<std::string> account_user_id;
  std::optional<wevi_proto::cloud::DeviceMeshLease> lease;
  std::optional<wevi_zivara::e2ee::HostIdentityKeypair> lease_identity;
};
// The account's token and lease user id (a poisoned lock counts as signed
// out). With `scope_fallback` and no lease, the user id is the private
// cloud's scope id.
HelloCredentials hello_credentials(ZivaraAppState& state, bool scope_fallback);

// The connect's arguments: `address`, this device's name, "linux", the PIN and
// the credentials; the context carries the lease and `expected_host_id`.
struct ConnectRequest {
  wevi_zivara::client::ConnectArgs args;
  wevi_zivara::client::ConnectContext ctx;
};
ConnectRequest make_connect_request(ZivaraAppState& state, std::string address, std::optional<std::string> pin,
                                    HelloCredentials credentials);

// A registered, connected client whose address text is exactly `address`;
// none when there is none or the registry's lock is poisoned.
ZivaraAppState::ClientPtr find_connected_client_at(ZivaraAppState& state, std::string_view address);

// Registers the client under its host id. A different client registered
// there before is disconnected. False (nothing registered) when the
// registry's lock is poisoned.
bool register_client(ZivaraAppState& state, const ZivaraAppState::ClientPtr& client);

// The saved identity key of the first bookmark whose address is `address`,
// or whose host id is `host_id`; none when it names none or the lock is
// poisoned.
std::optional<std::string> bookmark_key_at(ZivaraAppState& state, std::string_view address);
std::optional<std::string> bookmark_key_of(ZivaraAppState& state, std::string_view host_id);

// The PIN (trimmed) of the first bookmark whose address is `address`; none when
// it keeps none, there is none or the lock is poisoned.
std::optional<std::string> bookmark_pin_at(ZivaraAppState& state, std::string_view address);

// The first bookmark of the host id (a copy; its PIN plain), if any.
std::optional<wevi_zivara::vault::SavedHostBookmark> bookmark_of(ZivaraAppState& state, std::string_view host_id);

// Replaces every bookmark of the same host id or address with `bookmark`,
// appended last, and writes "hosts.json" (its failure is not reported).
// Skipped when the list's lock is poisoned. The caller's PIN is moved in and
// the list's copy is the only one left.
void remember_bookmark(ZivaraAppState& state, wevi_zivara::vault::SavedHostBookmark bookmark);

}  // namespace wevi_zivara_app_lib::commands
