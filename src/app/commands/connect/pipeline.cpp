/*
 * Holds the steps that connect commands run before and after the connect itself. Before it, the
 * PIN is trimmed, the account's credentials are gathered and both are moved into one request.
 * After it, the client enters the registry and a bookmark may be saved. The state's locked lists
 * are reached through callbacks, and a poisoned lock gives the same result as an empty list.
 * Bookmarks leave the list as copies that carry the PIN, so the helpers here wipe whatever part of
 * a copy they do not return.
 */
#include "app/commands/connect/pipeline.hpp"

#include "proto/cloud/private_node.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/client/client.hpp"
#include "zivara/cloud/client/session_file.hpp"
#include "zivara/cloud/relay/relay_stores.hpp"
#include "zivara/vault/common.hpp"

namespace wevi_zivara_app_lib::commands {
namespace {

using wevi_proto::unicode::trim_white_space;
using wevi_zivara::vault::SavedHostBookmark;

// The match runs while the list's lock is held. The result is a full copy with its PIN, which the
// caller has to wipe.
template <class Match>
std::optional<SavedHostBookmark> first_bookmark(ZivaraAppState& state, Match match) {
  return state.bookmarks
      .read([&](const std::vector<SavedHostBookmark>& list) -> std::optional<SavedHostBookmark> {
        for (const auto& b : list)
          if (match(b)) return b;
        return std::nullopt;
      })
      .value_or(std::nullopt);
}

// Takes over the copy, clears the PIN it does not need and passes on only the key.
std::optional<std::string> key_of(std::optional<SavedHostBookmark> b) {
  if (!b) return std::nullopt;
  if (b->security_pin) wipe_pin(b->security_pin);
  return std::move(b->host_identity_pubkey_hex);
}

}  // namespace

std::optional<std::string> private_cloud_scope_id(ZivaraAppState& state) {
  auto held = state.standby_config.read([](const auto& c) { return c; }).value_or(std::nullopt);
  // The file is read when memory holds no configuration, which includes a poisoned lock.
  if (!held) held = wevi_zivara::cloud::load_standby_self_hosted(state.data_dir);
  if (!held || !held->access_token) return std::nullopt;
  const std::string_view key = trim_white_space(*held->access_token);
  if (key.empty()) return std::nullopt;
  return wevi_proto::cloud::private_node_scope_id(key);
}

void wipe_pin(std::string& pin) {
  // Growing to the capacity does not reallocate, so the zeroing covers the same buffer, including
  // bytes left over from a longer earlier text. With a capacity of 15, "4821" has all 15 bytes
  // cleared, not just 4.
  pin.resize(pin.capacity());
  wevi_zivara::vault::secure_zero(pin);
  pin.clear();
}

void wipe_pin(std::optional<std::string>& pin) {
  // Resetting alone would free the text without clearing it.
  if (pin) wipe_pin(*pin);
  pin.reset();
}

// "  4821 " gives "4821", and "   " gives none, so callers can treat a blank field as no PIN.
std::optional<std::string> effective_pin(std::optional<std::string_view> pin) {
  if (!pin) return std::nullopt;
  const std::string_view t = trim_white_space(*pin);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

HelloCredentials hello_credentials(ZivaraAppState& state, bool scope_fallback) {
  HelloCredentials c;
  bool has_lease = false;
  (void)state.account.read([&](const AccountSessionView& a) {
    c.account_token = a.access_token;
    if (a.lease) {
      has_lease = true;
      c.account_user_id = a.lease->user_id;
    }
  });
  // A lease's user id wins; the private cloud's scope id fills in only when the session has no
  // lease.
  if (!has_lease && scope_fallback) c.account_user_id = private_cloud_scope_id(state);
  // A scratch context, because attach_account_lease writes into one. The lease comes from the
  // cloud layer and not from the session read above, so it does not depend on that read.
  wevi_zivara::client::ConnectContext leased;
  wevi_zivara::client::attach_account_lease(leased, wevi_zivara::cloud::active_cloud_lease(), state.data_dir);
  c.lease = std::move(leased.lease);
  c.lease_identity = std::move(leased.lease_identity);
  return c;
}

// Consumes the credentials and the PIN. Of the context only the lease and its identity are set
// here.
ConnectRequest make_connect_request(ZivaraAppState& state, std::string address, std::optional<std::string> pin,
                                    HelloCredentials credentials) {
  ConnectRequest r;
  r.args.address = std::move(address);
  r.args.client_name = resolve_local_device_name(state.data_dir);
  r.args.client_platform = "linux";
  r.args.security_pin = std::move(pin);
  r.args.account_token = std::move(credentials.account_token);
  r.args.account_user_id = std::move(credentials.account_user_id);
  r.ctx.lease = std::move(credentials.lease);
  r.ctx.lease_identity = std::move(credentials.lease_identity);
  return r;
}

ZivaraAppState::ClientPtr find_connected_client_at(ZivaraAppState& state, std::string_view address) {
  return state.clients->clients
      .with([&](const ZivaraAppState::Clients::Map& m) -> ZivaraAppState::ClientPtr {
        for (const auto& [id, c] : m)
          if (c && c->is_connected() && c->identity.endpoint_url == address) return c;
        return nullptr;
      })
      .value_or(nullptr);
}

// Registering the same client twice leaves it connected, since only a different earlier one is
// dropped. The client must not be null, because its host id is the map key.
bool register_client(ZivaraAppState& state, const ZivaraAppState::ClientPtr& client) {
  ZivaraAppState::ClientPtr replaced;
  const bool done = state.clients->clients
                        .with([&](ZivaraAppState::Clients::Map& m) {
                          auto& slot = m[client->identity.host_id];
                          replaced = std::exchange(slot, client);
                        })
                        .has_value();
  // Outside the lock: the disconnect reaches into the session's tasks.
  if (replaced && replaced != client) replaced->disconnect();
  return done;
}

std::optional<std::string> bookmark_key_at(ZivaraAppState& state, std::string_view address) {
  return key_of(first_bookmark(state, [&](const SavedHostBookmark& b) { return b.addr == address; }));
}

std::optional<std::string> bookmark_key_of(ZivaraAppState& state, std::string_view host_id) {
  return key_of(first_bookmark(state, [&](const SavedHostBookmark& b) { return b.host_id == host_id; }));
}

std::optional<std::string> bookmark_pin_at(ZivaraAppState& state, std::string_view address) {
  auto b = first_bookmark(state, [&](const SavedHostBookmark& b) { return b.addr == address; });
  if (!b) return std::nullopt;
  // Wipes the untrimmed copy on return; the caller receives a separate trimmed one.
  HeldPin saved(std::move(b->security_pin));
  return saved.value ? effective_pin(*saved.value) : std::nullopt;
}

std::optional<SavedHostBookmark> bookmark_of(ZivaraAppState& state, std::string_view host_id) {
  return first_bookmark(state, [&](const SavedHostBookmark& b) { return b.host_id == host_id; });
}

void remember_bookmark(ZivaraAppState& state, SavedHostBookmark bookmark) {
  (void)state.bookmarks.with([&](std::vector<SavedHostBookmark>& list) {
    std::erase_if(list, [&](SavedHostBookmark& b) {
      // Either match is enough, so one new bookmark can replace two. Saving host A at address X
      // removes both A at Y and B at X.
      const bool same = b.host_id == bookmark.host_id || b.addr == bookmark.addr;
      if (same) wipe_pin(b.security_pin);
      return same;
    });
    list.push_back(std::move(bookmark));
    // Under the lock, so that the file follows the list in the order of the changes.
    wevi_zivara::vault::save_saved_host_bookmarks(state.data_dir, list);
  });
  // When the lock was poisoned nothing was moved, and this clears the PIN still held here. After a
  // move it clears whatever the move left behind.
  wipe_pin(bookmark.security_pin);
}

}  // namespace wevi_zivara_app_lib::commands
