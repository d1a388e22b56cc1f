#include "cli/mcp_words/mcp_words.hpp"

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

std::string_view mcp_help_text() { return kMcpHelpText; }

}  // namespace wevi_cli::mcp_words
