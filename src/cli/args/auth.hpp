#pragma once
// The words after `login`, `bind`, `enroll`, `logout` and `auth`.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args/options.hpp"

namespace wevi_cli::args {

// The first six characters of every enrolment token the cloud hands out.
inline constexpr std::string_view kEnrollTokenPrefix = "wvenr_";

namespace auth {
struct Help {
  friend bool operator==(const Help&, const Help&) = default;
};
struct Login {
  std::optional<std::string> token, name, email, cloud_url;
  bool password_stdin = false, allow_mcp = false, controller_only = false, agent = false, status = false, json = false;
  friend bool operator==(const Login&, const Login&) = default;
};
struct Logout {
  bool controller_only = false, json = false;
  friend bool operator==(const Logout&, const Logout&) = default;
};
}  // namespace auth

using AuthCommand = std::variant<auth::Help, auth::Login, auth::Logout>;

// Options and a positional enrolment token; `enroll_mode` (for `enroll`) takes any
// positional word as the token and requires one.
Parsed<AuthCommand> parse_auth_login_args(Words args, bool enroll_mode);
Parsed<AuthCommand> parse_auth_logout_args(Words args);
Parsed<AuthCommand> parse_auth_subcommand(Words args);

}  // namespace wevi_cli::args
