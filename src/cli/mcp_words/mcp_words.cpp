#include "cli/mcp_words/mcp_words.hpp"

#include <cstdio>

#include "app/mcp/stdio_entry.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/vault/data_dir.hpp"

namespace wevi_cli::mcp_words {

namespace {

constexpr std::string_view kMcpHelpText =
    "MCP SUBCOMMANDS:\n"
    "  wevi mcp stdio               Run fail-closed JSON-RPC 2.0 MCP stdio server/proxy";

}  // namespace

std::expected<McpCommand, std::string> parse_mcp_words(std::span<const std::string_view> words) {
  if (words.empty() || words[0] == "stdio") return McpStdio{};
  if (words[0] == "-h" || words[0] == "help" || words[0] == "--help") return McpHelp{};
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
  wevi_zivara::rt::Runtime runtime(2);
  wevi_zivara_app_lib::mcp::embedded_cli::backend::run_dynamic_mcp_stdio_loop(*data_dir, runtime.executor());
}

}  // namespace wevi_cli::mcp_words
