#include "cli/args/auth.hpp"

#include <algorithm>

namespace wevi_cli::args {

namespace {

// An error never repeats a token: a word that looks like one shows only its prefix.
std::string shown_word(std::string_view word) {
  if (word.starts_with(kEnrollTokenPrefix)) return std::string(kEnrollTokenPrefix) + "...";
  return std::string(word);
}

std::string unexpected_argument(std::string_view word) {
  return "unexpected argument '" + shown_word(word) + "' for 'wevi login' (use --token <" +
         std::string(kEnrollTokenPrefix) + "...> or --name <name>)";
}

}  // namespace

Parsed<AuthCommand> parse_auth_login_args(Words args, bool enroll_mode) {
  auth::Login login;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto word = flag_name(args[i]);
    const auto value_into = [&](std::optional<std::string>& field,
                                std::string_view name) -> std::optional<std::string> {
      auto v = next_val(args, i, name);
      if (!v) return v.error();
      field = std::move(*v);
      return std::nullopt;
    };
    std::optional<std::string> fault;
    if (word == "-h" || word == "--help") return auth::Help{};
    if (word == "--token" || word == "--enroll")
      fault = value_into(login.token, "--token");
    else if (word == "--name" || word == "--email" || word == "--cloud-url")
      fault = value_into(word == "--name" ? login.name : word == "--email" ? login.email : login.cloud_url, word);
    else if (word == "--password-stdin")
      login.password_stdin = true;
    else if (word == "--allow-mcp")
      login.allow_mcp = true;
    else if (word == "--controller" || word == "--controller-only")
      login.controller_only = true;
    else if (word == "--agent" || word == "--server")
      login.agent = true;
    else if (word == "--status")
      login.status = true;
    else if (word == "--json")
      login.json = true;
    else if (word.starts_with('-'))
      fault = "unknown option '" + std::string(word) + "' for 'wevi login'";
    else if (!login.token && (enroll_mode || (args[i].size() >= 6 && args[i].starts_with(kEnrollTokenPrefix))))
      login.token = std::string(args[i]);
    else
      fault = unexpected_argument(args[i]);
    if (fault) return std::unexpected(std::move(*fault));
  }
  if (enroll_mode && (!login.token || trim(*login.token).empty()))
    return std::unexpected("usage: wevi enroll <" + std::string(kEnrollTokenPrefix) +
                           "...> [--name <name>] [--allow-mcp]");
  return login;
}

Parsed<AuthCommand> parse_auth_logout_args(Words args) {
  auth::Logout logout;
  for (const auto word : args) {
    if (word == "-h" || word == "--help") return auth::Help{};
    if (word == "--json")
      logout.json = true;
    else if (word == "--controller" || word == "--controller-only")
      logout.controller_only = true;
    else
      return std::unexpected("unknown option '" + shown_word(word) + "' for 'wevi logout'");
  }
  return logout;
}

Parsed<AuthCommand> parse_auth_subcommand(Words args) {
  if (args.empty()) return auth::Login{};
  const auto first = args[0];
  const auto rest = args.subspan(1);
  if (first == "-h" || first == "help" || first == "--help") return auth::Help{};
  if (first == "login" || first == "bind") return parse_auth_login_args(rest, false);
  if (first == "enroll") return parse_auth_login_args(rest, true);
  if (first == "logout") return parse_auth_logout_args(rest);
  if (first == "status") {
    auth::Login login;
    login.status = true;
    login.json = std::ranges::find(rest, std::string_view("--json")) != rest.end();
    return login;
  }
  return parse_auth_login_args(args, false);
}

}  // namespace wevi_cli::args
