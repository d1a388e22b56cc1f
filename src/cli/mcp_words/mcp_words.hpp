#pragma once
// The command line's `mcp` words: the grammar after "mcp".

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace wevi_cli::mcp_words {

struct McpStdio {
  friend bool operator==(const McpStdio&, const McpStdio&) = default;
};
struct McpHelp {
  friend bool operator==(const McpHelp&, const McpHelp&) = default;
};
struct McpStatus {
  bool json = false;
  friend bool operator==(const McpStatus&, const McpStatus&) = default;
};
struct McpConfig {
  bool http = false;
  friend bool operator==(const McpConfig&, const McpConfig&) = default;
};
using McpCommand = std::variant<McpStdio, McpHelp, McpStatus, McpConfig>;

// The words after "mcp"; the error text is printed after "error: ".
std::expected<McpCommand, std::string> parse_mcp_words(std::span<const std::string_view> words);

}  // namespace wevi_cli::mcp_words
