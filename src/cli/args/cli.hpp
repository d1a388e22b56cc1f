#pragma once
// The whole command line: the first word picks the grammar.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "cli/args/auth.hpp"
#include "cli/args/help.hpp"
#include "cli/args/options.hpp"
#include "cli/args/zivara.hpp"
#include "cli/mcp_words/mcp_words.hpp"

namespace wevi_cli::args {

namespace cli {
struct Help {
  friend bool operator==(const Help&, const Help&) = default;
};
struct Version {
  friend bool operator==(const Version&, const Version&) = default;
};
struct Auth {
  AuthCommand command;
  friend bool operator==(const Auth&, const Auth&) = default;
};
// The remote record is large; it lives on the heap so the other commands stay small.
struct Zivara {
  std::unique_ptr<ZivaraCommand> command;
  friend bool operator==(const Zivara& a, const Zivara& b) { return *a.command == *b.command; }
};
struct Mcp {
  mcp_words::McpCommand command;
  friend bool operator==(const Mcp&, const Mcp&) = default;
};
}  // namespace cli

using CliCommand = std::variant<cli::Help, cli::Version, cli::Auth, cli::Zivara, cli::Mcp>;

// The process arguments after the program name.
Parsed<CliCommand> parse_cli_args(Words args);

// "zivara" and "remote" name the same sub-commands.
bool is_remote_word(std::string_view word);

// "wevi <display version>". The help texts are in help.hpp.
std::string version_line();

}  // namespace wevi_cli::args
