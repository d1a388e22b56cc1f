#include "cli/args/cli.hpp"

#include <fmt/format.h>

#include "proto/policy/runtime_version.hpp"

namespace wevi_cli::args {

namespace {

// The help before its `mcp` part; the prefix of enrolment tokens is filled in.
constexpr std::string_view kHelpBody =
    " \u2014 Official Zero-GUI CLI & MCP Bridge for Wevi Zivara\n"
    "\n"
    "USAGE:\n"
    "  wevi login [--token <{prefix}...>] [--name <name>] [--email <email>] [--allow-mcp]\n"
    "  wevi enroll <{prefix}...> [--name <name>] [--allow-mcp]\n"
    "  wevi logout\n"
    "  wevi remote <subcommand> [options]\n"
    "  wevi mcp <stdio|status|config>\n"
    "\n"
    "AUTH & DEVICE PAIRING:\n"
    "  wevi login                   Render a terminal QR code to scan with your phone/PC & go online\n"
    "  wevi login --token <TOKEN>   One-click zero-QR enrollment using a client-generated token\n"
    "  wevi login --status [--json] Show current bound Wevi Cloud account & local agent status\n"
    "\n"
    "ZIVARA SUBCOMMANDS:\n"
    "  devices [--json]\n"
    "  connect <host_id_or_addr> [--mode view|background|operate] [--ttl 120s] [--wait-pin]\n"
    "  disconnect [<host_id>]\n"
    "  mode <view|background|operate> [--host <id>] [--ttl 120s] [--fallback view|background]\n"
    "  exec [--host <id>] [--cwd <dir>] [--shell <sh>] [--pwsh-file <path.ps1>] [--stdin]\n"
    "       [--env K=V] [--timeout 60s] [--lease background] [--json] [--] <cmd> [args...]\n"
    "  cp [--host <id>] [--lease background] [-r] <src> <dst>   (use remote:<path> for remote side)\n"
    "  ls [--host <id>] [<zivara_path>] [--json]\n"
    "  snap [--host <id>] [-o /tmp/snap.png] [--rect x,y,w,h] [--max-edge 2560] [--json]\n"
    "  click <x> <y> [--host <id>] [--right|--middle|--double] [--coord-space snapshot|monitor]\n"
    "        [--after-snap <path>] [--observe-ms 350]\n"
    "  drag <x1> <y1> <x2> <y2> [--host <id>] [--duration-ms 250] [--coord-space snapshot|monitor]\n"
    "  scroll <x> <y> [--host <id>] [--dx 0] [--dy -5] [--pixels|--ticks] [--coord-space snapshot|monitor]\n"
    "  key <chord> [--host <id>] [--modifiers ctrl,shift] [--after-snap <path>]\n"
    "  type <text> [--host <id>] [--paste] [--crlf] [--sync-delay-ms 150] [--restore-clipboard] [--enter]\n"
    "  sys <sleep|hibernate|lock|home|back|recents|ctrl_alt_del> [--host <id>]\n"
    "  forward [--host <id>] -L [bind_ip:]<local_port>:<zivara_host>:<zivara_port> [-L ...]\n"
    "  tunnel <open|list|close> [options]\n"
    "\n";

}  // namespace

std::string help_banner() {
  return "wevi " + wevi_proto::policy::app_display_version() +
         fmt::format(fmt::runtime(kHelpBody), fmt::arg("prefix", kEnrollTokenPrefix)) +
         std::string(mcp_words::mcp_help_text());
}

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
  return std::unexpected("unknown top-level command '" + std::string(word) +
                         "'; run 'wevi --help' (expected 'login', 'enroll', 'remote', or 'mcp')");
}

}  // namespace wevi_cli::args
