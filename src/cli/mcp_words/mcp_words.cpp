#include "cli/mcp_words/mcp_words.hpp"

namespace wevi_cli::mcp_words {

namespace {

std::string unknown_mcp_flag(std::string_view flag, std::string_view command) {
  return "unknown flag '" + std::string(flag) + "' for 'wevi mcp " + std::string(command) + "'";
}

}  // namespace

std::expected<McpCommand, std::string> parse_mcp_words(std::span<const std::string_view> words) {
  if (words.empty()) return McpStdio{};
  // An MCP client's further words are ignored; a person's help word is not.
  if (words[0] == "stdio") {
    const bool help = words.size() > 1 && (words[1] == "-h" || words[1] == "--help");
    return help ? McpCommand{McpHelp{}} : McpCommand{McpStdio{}};
  }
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

}  // namespace wevi_cli::mcp_words
