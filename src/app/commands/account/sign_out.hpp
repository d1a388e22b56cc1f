// The one local sign-out and the account view the UI shows.
//
// `force_sign_out_state` undoes a sign-in: the mesh agent stopped, the host
// unbound and hosting stopped at once with the reason, every connected host
// disconnected, the stream bindings, silent-upgrade back-offs, MCP sessions
// and session leases forgotten, "mesh_peers_cache.json" and the cloud
// session deleted, a signed-out account stored and written, the private
// cloud standby reconfigured. Reasons: "account_signed_out" (the user),
// "temporary_session_expired", "cloud_zivara_signout" (the watcher),
// "signed_out_by_mobile" (a phone asked this host), "account_deleted".
// Runs on any thread; each step takes its own lock and skips its work when
// that lock is poisoned. Never fails.
#pragma once

#include <string_view>

#include "app/commands/account/account_env.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kAccountSignedOut = "account_signed_out";
inline constexpr std::string_view kTemporarySessionExpired = "temporary_session_expired";
inline constexpr std::string_view kRemotelySignedOutEvent = "account-remotely-signed-out";

// The signed-out view.
AccountSessionView force_sign_out_state(ZivaraAppState& state, std::string_view reason);

// The user's sign-out: the local one, then the UI event
// "account-remotely-signed-out" {"by":"local_user"}.
AccountSessionView sign_out_account(ZivaraAppState& state, const AccountEnv& env);

// A temporary account ends ("temporary_session_expired", no event); any
// other is left signed in and reported as `get_account_session` does.
AccountSessionView expire_temporary_session(ZivaraAppState& state);

// The account after taking in the cloud's profile, with the mesh agent's
// live link state (offline and no error without an agent); the signed-out
// view when the account lock is poisoned.
AccountSessionView get_account_session(ZivaraAppState& state);

}  // namespace wevi_zivara_app_lib::commands
