#include "cli/mcp_words/mcp_words.hpp"

#include <cstdio>

#include "app/mcp/cli_commands.hpp"
#include "app/mcp/stdio_entry.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/vault/data_dir.hpp"

namespace wevi_cli::mcp_words {

namespace {

constexpr std::string_view kMcpHelpText =
    "MCP SUBCOMMANDS:\n"
    "  wevi mcp stdio               Run fail-closed JSON-RPC 2.0 MCP stdio server/proxy\n"
    "  wevi mcp status [--json]     Probe live GUI MCP gateway & local data directory status\n"
    "  wevi mcp config [--http]     Print ready-to-paste mcpServers JSON configuration";

std::string unknown_mcp_flag(std::string_view flag, std::string_view command) {
  return "unknown flag '" + std::string(flag) + "' for 'wevi mcp " + std::string(command) + "'";
}

}  // namespace

std::expected<McpCommand, std::string> parse_mcp_words(std::span<const std::string_view> words) {
  if (words.empty() || words[0] == "stdio") return McpStdio{};
  if (words[0] == "-h" || words[0] == "help" || words[0] == "--help") return McpHelp{};
  const auto options = words.subspan(1);
  if (words[0] == "status") {
    McpStatus status;
    for (const auto w : options) {
      if (w == "--json")
        status.json = true;
      else if (w == "-h" || w == "--help")
        return McpHelp{};
      else
        return std::unexpected(unknown_mcp_flag(w, "status"));
    }
    return status;
  }
  if (words[0] == "config") {
    McpConfig config;
    for (const auto w : options) {
      if (w == "--http" || w == "--stdio")
        config.http = w == "--http";
      else if (w == "-h" || w == "--help")
        return McpHelp{};
      else
        return std::unexpected(unknown_mcp_flag(w, "config"));
    }
    return config;
  }
  return std::unexpected("unknown mcp subcommand '" + std::string(words[0]) + "'; expected stdio|status|config");
}

int run_mcp_words(std::span<const std::string_view> words) {
  const auto command = parse_mcp_words(words);
  if (!command) {
    std::fprintf(stderr, "error: %s\n", command.error().c_str());
    return 2;
  }
  if (std::holds_alternative<McpHelp>(*command)) {
    std::printf("%.*s\n", static_cast<int>(kMcpHelpText.size()), kMcpHelpText.data());
    return 0;
  }
  const auto data_dir = wevi_zivara::vault::resolve_zivara_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "error: no data directory: %s\n", data_dir.error().c_str());
    return 1;
  }
  namespace be = wevi_zivara_app_lib::mcp::embedded_cli::backend;
  if (const auto* config = std::get_if<McpConfig>(&*command))
    return be::run_mcp_config_command(*data_dir, config->http);
  wevi_zivara::rt::Runtime runtime(2);
  if (const auto* status = std::get_if<McpStatus>(&*command))
    return be::run_mcp_status_command(*data_dir, status->json, runtime.executor());
  be::run_dynamic_mcp_stdio_loop(*data_dir, runtime.executor());
}

}  // namespace wevi_cli::mcp_words
