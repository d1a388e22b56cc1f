// Making the application a launch link names ready on its host: the host's
// connected client, else a connect, then one "ensure_app_ready" request.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

#include "app/commands/connect/direct_connect.hpp"
#include "proto/url/launch_uri.hpp"
#include "zivara/cloud/connect/race.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace wevi_zivara_app_lib::commands {

// The first connect to a known address gives up when the host has not
// answered within this long; a host that answers by asking its person or a
// PIN is waited for.
inline constexpr std::chrono::milliseconds kLaunchDirectTryLimit{800};

// Where a launch dials first: the link's "addr" when the link has one, else
// its bookmark's, and only when it holds a ':' (host and port).
std::optional<std::string> launch_direct_address(const wevi_proto::url::ZivaraAppLaunchUri& link,
                                                 const std::optional<wevi_zivara::vault::SavedHostBookmark>& bookmark);
// Whether the host's own records give `address` (its bookmark's address or its
// session lease's): only a connect there carries the bookmark's PIN and the
// account's credentials.
bool launch_address_vouched(std::string_view address,
                            const std::optional<wevi_zivara::vault::SavedHostBookmark>& bookmark,
                            const std::optional<std::string>& lease_addr);

// What the mesh path runs with (tests keep it on loopback).
struct LaunchEnv {
  wevi_zivara::cloud::SmartConnectEnv smart_connect = wevi_zivara::cloud::SmartConnectEnv::production();
};

// The link's host (its id) gets a client in this order: the registered one;
// a connect to the direct address (the link's "addr", else its bookmark's,
// when it holds a ':') whose host answers within 800 ms (when it asks its
// person or a PIN, their answer is the connect's); signed out, a connect to that address
// (else to the host id itself) without a limit of its own; signed in, smart
// connect to the account's first mesh node whose device id or display name
// is the host id.
//
// The bookmark's PIN and the account's token, user id and lease go only to
// an address that the host's bookmark or session lease gives: a link that
// names another address is dialled without them, so the host there asks. A
// host whose id is not the link's, or whose key differs from the one its
// bookmark saved, is disconnected and refused ("HOST_IDENTITY_MISMATCH:
// ..."); a mesh node found by a display name that is another device's is
// refused so without being dialled. A new client gets a session lease without a PIN and is registered
// (a replaced one is disconnected); then the application is made ready
// (90 s) and the client's view returned. Failures: the last connect's text,
// the mesh listing's, "host '<host>' is unreachable directly and not found
// under your Wevi account mesh", smart connect's, the request's.
asio::awaitable<HostViewResult> ensure_zivara_app_ready_inner(std::shared_ptr<ZivaraAppState> state,
                                                              wevi_proto::url::ZivaraAppLaunchUri launch,
                                                              LaunchEnv env = {});

}  // namespace wevi_zivara_app_lib::commands
