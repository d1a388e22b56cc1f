#pragma once
// The help pages: one for the program and one for each command word. A page lists its
// command's options, and the grammars take an option word only when its page lists it,
// so a page and its grammar cannot name different options.

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "cli/args/options.hpp"

namespace wevi_cli::args {

inline constexpr std::string_view kDefaultProgramName = "wevi-remote";

// The name to show for the program: the last part of `argv0`, or "wevi-remote" when that
// is empty.
std::string typed_program_name(std::string_view argv0);

// One option as a page shows it: its names ("--ttl, --ttl-ms"), the placeholder of its
// value (empty for a flag) and what it does.
struct OptionHelp {
  std::string_view names;
  std::string_view value;
  std::string_view text;
};

// Whether `name` is an option word of `command`, the grammar's own name of the command
// ("login", "logout", "devices", "connect", "tunnel open", ...). "-h" and "--help" are
// options of every command.
bool option_listed(std::string_view command, std::string_view name);

// One page: the command words that show it ("remote connect"), and its options.
struct HelpPage {
  std::string_view words;
  std::string_view usage;  // after the program name
  std::string_view about;
  std::span<const OptionHelp> options;
  std::array<std::string_view, 2> examples;  // each after the program name
};

// Every page but the program's own, in the order the program's page names them.
std::span<const HelpPage> help_pages();

// The page that the words of a command line asking for help name: the longest run of
// leading command words that has a page ("remote connect" for "remote connect h -h";
// "help", "-h" and "--help" are passed over, so "help remote ls" names "remote ls"),
// else the program's page. `program` stands for the program in the text; no final line
// feed.
std::string help_text(Words args, std::string_view program);

}  // namespace wevi_cli::args
