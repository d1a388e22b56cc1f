#include "cli/entry/entry.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "app/mcp/cli_commands.hpp"
#include "app/mcp/stdio_entry.hpp"
#include "cli/args/cli.hpp"
#include "cli/auth/auth.hpp"
#include "cli/runner/runner.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/vault/data_dir.hpp"

namespace wevi_cli::entry {

namespace {

namespace mw = mcp_words;
using runner::print_line;

// The page that the words asking for help name, with the program's name as typed.
int print_help(std::span<const std::string_view> words, std::string_view program) {
  print_line(stdout, args::help_text(words, program));
  return 0;
}

int rejected(std::string_view message) {
  print_line(stderr, "error: " + std::string(message));
  return 2;
}

// Two workers; a failure to start them ends the command before it runs.
std::unique_ptr<wevi_zivara::rt::Runtime> build_cli_runtime() {
  std::unique_ptr<wevi_zivara::rt::Runtime> runtime;
  try {
    runtime = std::make_unique<wevi_zivara::rt::Runtime>(2);
  } catch (const std::system_error& e) {
    print_line(stderr, std::string("fatal: failed to initialise the command line's asynchronous runtime: ") + e.what());
  }
  return runtime;
}

// The data directory, or nothing once the reason is printed.
std::optional<std::filesystem::path> data_dir_or_report() {
  auto data_dir = wevi_zivara::vault::resolve_zivara_data_dir();
  if (!data_dir) {
    print_line(stderr, "error: no data directory: " + data_dir.error());
    return std::nullopt;
  }
  return std::move(*data_dir);
}

int run_mcp(const mw::McpCommand& command) {
  const auto data_dir = data_dir_or_report();
  if (!data_dir) return 1;
  namespace be = wevi_zivara_app_lib::mcp::embedded_cli::backend;
  if (const auto* config = std::get_if<mw::McpConfig>(&command))
    return be::run_mcp_config_command(*data_dir, config->http);
  auto runtime = build_cli_runtime();
  if (!runtime) return 1;
  if (const auto* status = std::get_if<mw::McpStatus>(&command))
    return be::run_mcp_status_command(*data_dir, status->json, runtime->executor());
  be::run_dynamic_mcp_stdio_loop(*data_dir, runtime->executor());
}

int run_sign_in(const args::AuthCommand& command) {
  const auto data_dir = data_dir_or_report();
  if (!data_dir) return 1;
  auto runtime = build_cli_runtime();
  if (!runtime) return 1;
  return auth::run_auth(auth::AuthContext::for_process(*data_dir), command, runtime->executor());
}

int run_remote(const args::ZivaraCommand& command) {
  const auto data_dir = data_dir_or_report();
  if (!data_dir) return 1;
  auto runtime = build_cli_runtime();
  if (!runtime) return 1;
  return runner::run_zivara(*data_dir, command, runtime->executor());
}

}  // namespace

int run_from_args(std::span<const std::string_view> words, std::string_view program) {
  for (std::size_t n = 0; n < words.size(); ++n)
    if (!wevi_proto::unicode::is_valid_utf8(words[n]))
      return rejected("argument " + std::to_string(n + 1) + " is not valid UTF-8");
  const auto command = args::parse_cli_args(words);
  if (!command) return rejected(command.error());
  // Help of every form builds no runtime and touches no file.
  const bool help = std::visit(
      [](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, args::cli::Help>) return true;
        if constexpr (std::is_same_v<C, args::cli::Auth>) return std::holds_alternative<args::auth::Help>(c.command);
        if constexpr (std::is_same_v<C, args::cli::Zivara>)
          return std::holds_alternative<args::zivara::Help>(*c.command);
        if constexpr (std::is_same_v<C, args::cli::Mcp>) return std::holds_alternative<mw::McpHelp>(c.command);
        return false;
      },
      *command);
  if (help) return print_help(words, program);
  if (std::holds_alternative<args::cli::Version>(*command)) {
    print_line(stdout, args::version_line());
    return 0;
  }
  if (const auto* auth = std::get_if<args::cli::Auth>(&*command)) return run_sign_in(auth->command);
  if (const auto* remote = std::get_if<args::cli::Zivara>(&*command)) return run_remote(*remote->command);
  return run_mcp(std::get<args::cli::Mcp>(*command).command);
}

int run_from_env(int argc, char** argv) {
  const std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  return run_from_args(words, args::typed_program_name(argc > 0 && argv[0] != nullptr ? argv[0] : ""));
}

}  // namespace wevi_cli::entry
