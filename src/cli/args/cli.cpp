#include "cli/args/cli.hpp"

#include <algorithm>

#include "cli/args/help.hpp"
#include "proto/policy/runtime_version.hpp"

namespace wevi_cli::args {

std::string version_line() { return "wevi " + wevi_proto::policy::app_display_version(); }

bool is_remote_word(std::string_view word) { return word == "zivara" || word == "remote"; }

Parsed<CliCommand> parse_cli_args(Words args) {
  if (args.empty()) return cli::Help{};
  const auto word = args[0];
  const auto rest = args.subspan(1);
  const auto auth = [](Parsed<AuthCommand> parsed) -> Parsed<CliCommand> {
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return cli::Auth{std::move(*parsed)};
  };
  if (word == "-h" || word == "help" || word == "--help") return cli::Help{};
  if (word == "-V" || word == "version" || word == "--version") return cli::Version{};
  if (word == "login" || word == "bind") return auth(parse_auth_login_args(rest, false));
  if (word == "enroll") return auth(parse_auth_login_args(rest, true));
  if (word == "logout") return auth(parse_auth_logout_args(rest));
  if (word == "auth") return auth(parse_auth_subcommand(rest));
  if (is_remote_word(word)) {
    auto parsed = parse_zivara_subcommand(rest);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return cli::Zivara{std::make_unique<ZivaraCommand>(std::move(*parsed))};
  }
  if (word == "mcp") {
    auto parsed = mcp_words::parse_mcp_words(rest);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return cli::Mcp{*parsed};
  }
  if (word == "--mcp") return cli::Mcp{mcp_words::McpStdio{}};
  // "connect --help" asks about a remote word: its page, as "help connect" gives it.
  const bool asks_help =
      std::ranges::any_of(rest, [](std::string_view w) { return w == "-h" || w == "--help" || w == "help"; });
  const std::string remote_word = "remote " + std::string(word);
  if (asks_help && std::ranges::any_of(help_pages(), [&](const HelpPage& p) { return p.words == remote_word; }))
    return cli::Help{};
  return std::unexpected("unknown top-level command '" + std::string(word) +
                         "'; run 'wevi-remote --help' (expected 'help', 'login', 'logout', 'enroll', 'bind', 'auth', "
                         "'remote', 'zivara' or 'mcp')");
}

}  // namespace wevi_cli::args
