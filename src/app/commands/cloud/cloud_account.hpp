// What the cloud commands take of the signed-in account: a copy of its cloud
// base and access token, made under the account's read lock and used after
// the lock is released (never held across a request), and the base address
// each command group addresses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

// Where the commands go when neither the call nor the account names a cloud:
// the built-in cloud API base in production.
struct CloudCommandsEnv {
  std::string builtin_base = default_builtin_cloud_base();
  static std::string default_builtin_cloud_base();
};

struct AccountCloudSession {
  std::optional<std::string> cloud_url;
  std::optional<std::string> access_token;
  // Both present (an empty text counts as present).
  bool complete() const { return cloud_url && access_token; }
};

// The account's two values as stored; none when the account lock is poisoned.
std::optional<AccountCloudSession> copy_account_cloud_session(const ZivaraAppState& state);

// The base of the password reset flow: the call's `cloudUrl` trimmed when it
// is not blank, else the account's `cloud_url` as stored when that is not
// blank, else (also for a poisoned account lock) the built-in base.
std::string reset_flow_cloud_base(const ZivaraAppState& state, std::optional<std::string_view> cloud_url,
                                  std::string_view builtin);

}  // namespace wevi_zivara_app_lib::commands
