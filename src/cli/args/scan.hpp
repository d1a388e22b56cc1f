#pragma once
// The left-to-right scan that the sign-in and `zivara` sub-command grammars share
// (internal).

#include <optional>
#include <string>
#include <string_view>

#include "cli/args/help.hpp"
#include "cli/args/options.hpp"
#include "cli/args/values.hpp"

namespace wevi_cli::args::detail {

// A message that ends the parse, or nothing.
using Fault = std::optional<std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

struct Scan {
  Words args;
  std::string_view command;  // "connect", "tunnel open", ... (named by `unknown`)
  std::size_t i = 0;

  bool more() const { return i < args.size(); }
  std::string_view arg() const { return args[i]; }
  // The option word, empty for one that the command's help page does not list: such a
  // word matches no option, so a grammar takes exactly the options its page shows.
  std::string_view word() const {
    const auto name = flag_name(args[i]);
    return option_listed(command, name) ? name : std::string_view();
  }
  bool is_help() const { return word() == "-h" || word() == "--help"; }
  bool is_option() const { return args[i].starts_with('-'); }
  std::string unknown() const {
    return "unknown option '" + std::string(flag_name(args[i])) + "' for 'wevi remote " + std::string(command) + "'";
  }

  // The option's value into `field`; `name` is the option's first name.
  Fault text(std::optional<std::string>& field, std::string_view name) {
    auto v = next_val(args, i, name);
    if (!v) return v.error();
    field = std::move(*v);
    return std::nullopt;
  }
  Fault duration(std::optional<std::uint64_t>& field, std::string_view name, bool bare_is_seconds) {
    auto v = next_val(args, i, name);
    if (!v) return v.error();
    auto ms = parse_duration_ms(*v, bare_is_seconds);
    if (!ms) return ms.error();
    field = *ms;
    return std::nullopt;
  }
};

}  // namespace wevi_cli::args::detail
