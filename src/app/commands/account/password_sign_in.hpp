// The e-mail and password entry to the account: "login" (the default),
// "register" (a new cloud account) or "lan" (a local-network account that
// never contacts the cloud). Every check of the input comes before anything
// changes, so a refused call leaves the state, the data directory and the
// host as they were; a cloud reply is activated as a trusted session.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "app/commands/account/account_env.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kBadEmail = "please enter a valid email address";
inline constexpr std::string_view kShortPassword = "password must be at least 6 characters";
inline constexpr std::string_view kPasswordRequired = "password is required to sign in to Wevi Cloud";

struct PasswordSignIn {
  std::string email;
  std::optional<std::string> password;  // as typed; none counts as empty
  std::optional<std::string> display_name;
  std::optional<std::string> mode;
  std::optional<std::string> cloud_url;
};

// The password's own copy is wiped once the request is built.
asio::awaitable<std::expected<AccountSessionView, std::string>> sign_in_ortelan_account_inner(
    std::shared_ptr<ZivaraAppState> state, PasswordSignIn args, AccountEnv env);

}  // namespace wevi_zivara_app_lib::commands
