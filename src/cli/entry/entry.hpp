#pragma once
// Where the executable enters the command line, and what it does there.

#include <span>
#include <string_view>

namespace wevi_cli::entry {

// Parses the arguments after the program name, runs the command and returns its exit
// status: 2 for a rejected command line (message on standard error), 0 for help and
// version (on standard output). `program` names the program in help texts.
int run_from_args(std::span<const std::string_view> args, std::string_view program);

// run_from_args over the process arguments, the program named as it was typed (the last
// part of the first argument).
int run_from_env(int argc, char** argv);

}  // namespace wevi_cli::entry
