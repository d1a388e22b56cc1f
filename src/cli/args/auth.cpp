#include "cli/args/auth.hpp"

#include <algorithm>

#include "cli/args/help.hpp"
#include "cli/args/scan.hpp"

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
  for (detail::Scan s{args, "login"}; s.more(); ++s.i) {
    const auto word = s.word();
    detail::Fault fault;
    if (s.is_help()) return auth::Help{};
    if (word == "--token" || word == "--enroll")
      fault = s.text(login.token, "--token");
    else if (word == "--name" || word == "--email" || word == "--cloud-url")
      fault = s.text(word == "--name" ? login.name : word == "--email" ? login.email : login.cloud_url, word);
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
    else if (s.is_option())
      fault = "unknown option '" + std::string(flag_name(s.arg())) + "' for 'wevi login'";
    else if (!login.token && (enroll_mode || (s.arg().size() >= 6 && s.arg().starts_with(kEnrollTokenPrefix))))
      login.token = std::string(s.arg());
    else
      fault = unexpected_argument(s.arg());
    if (fault) return std::unexpected(std::move(*fault));
  }
  if (enroll_mode && (!login.token || trim(*login.token).empty()))
    return std::unexpected("usage: wevi enroll <" + std::string(kEnrollTokenPrefix) +
                           "...> [--name <name>] [--allow-mcp]");
  return login;
}

Parsed<AuthCommand> parse_auth_logout_args(Words args) {
  auth::Logout logout;
  // Words are compared whole: "--json=1" is no option here.
  for (const auto word : args) {
    if (!option_listed("logout", word))
      return std::unexpected("unknown option '" + shown_word(word) + "' for 'wevi logout'");
    if (word == "-h" || word == "--help") return auth::Help{};
    if (word == "--json") logout.json = true;
    if (word == "--controller" || word == "--controller-only") logout.controller_only = true;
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
