// Renewing the signed-in account's credentials without a new sign-in.
//
// `refresh_cloud_session_inner` trades the refresh token for new tokens and a
// new lease (an empty new refresh token keeps the old one), stores them by
// trust mode, then brings remembered hosting back and re-registers with the
// mesh. `refresh_cloud_policy_inner` takes this device's current lease, name
// and avatar from the cloud with the access token.
//
// Both read the account before the request and write it after it, never
// holding a lock across the wait; a reply that arrives after a sign-in or
// sign-out replaced the account is dropped with "account changed during
// refresh", so a sign-out is never undone. Any failure changes nothing.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/commands/account/account_env.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kNoRefreshToken = "no cloud refresh token available";
inline constexpr std::string_view kNotSignedInToCloud = "not signed in to a Wevi Cloud server";
inline constexpr std::string_view kAccountChanged = "account changed during refresh";

using AccountResult = std::expected<AccountSessionView, std::string>;

asio::awaitable<AccountResult> refresh_cloud_session_inner(std::shared_ptr<ZivaraAppState> state, AccountEnv env);
asio::awaitable<AccountResult> refresh_cloud_policy_inner(std::shared_ptr<ZivaraAppState> state);

}  // namespace wevi_zivara_app_lib::commands
