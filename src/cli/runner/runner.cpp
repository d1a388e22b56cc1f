#include "cli/runner/runner.hpp"

#include <type_traits>

#include "app/mcp/block_on.hpp"
#include "cli/args/cli.hpp"
#include "cli/runner/handlers.hpp"

namespace wevi_cli::runner {

asio::awaitable<int> run_zivara_command(RunnerContext& ctx, args::ZivaraCommand command) {
  if (std::holds_alternative<zc::Help>(command)) {
    print_line(stdout, args::help_banner());
    co_return 0;
  }
  if (auto* c = std::get_if<zc::Devices>(&command)) co_return co_await run_devices(ctx, std::move(*c));
  if (auto* c = std::get_if<zc::Connect>(&command)) co_return co_await run_connect(ctx, std::move(*c));
  if (auto* c = std::get_if<zc::Disconnect>(&command)) co_return co_await run_disconnect(ctx, std::move(*c));
  if (auto* c = std::get_if<zc::Mode>(&command)) co_return co_await run_mode(ctx, std::move(*c));
  if (auto* c = std::get_if<zc::Exec>(&command)) co_return co_await run_exec(ctx, std::move(*c));
  if (auto* c = std::get_if<zc::Ls>(&command)) co_return co_await run_ls(ctx, std::move(*c));
  if (auto* c = std::get_if<zc::Sys>(&command)) co_return co_await run_sys(ctx, std::move(*c));
  if (auto* c = std::get_if<zc::Cp>(&command)) co_return co_await run_cp(ctx, std::move(*c));
  if (auto* c = std::get_if<zc::Snap>(&command)) co_return co_await run_snap(ctx, std::move(*c));
  if (auto* c = std::get_if<zc::Click>(&command)) co_return co_await run_click(ctx, std::move(*c));
  if (auto* c = std::get_if<zc::Drag>(&command)) co_return co_await run_drag(ctx, std::move(*c));
  if (auto* c = std::get_if<zc::Scroll>(&command)) co_return co_await run_scroll(ctx, std::move(*c));
  if (auto* c = std::get_if<zc::Key>(&command)) co_return co_await run_key(ctx, std::move(*c));
  if (auto* c = std::get_if<zc::Type>(&command)) co_return co_await run_type(ctx, std::move(*c));
  print_line(stderr, "error: this remote sub-command is not available in this build");
  co_return 1;
}

bool has_runner(const args::ZivaraCommand& command) {
  if (std::holds_alternative<zc::Snap>(command) || std::holds_alternative<zc::Click>(command) ||
      std::holds_alternative<zc::Drag>(command) || std::holds_alternative<zc::Scroll>(command) ||
      std::holds_alternative<zc::Key>(command) || std::holds_alternative<zc::Type>(command))
    return true;
  return std::holds_alternative<zc::Help>(command) || std::holds_alternative<zc::Devices>(command) ||
         std::holds_alternative<zc::Connect>(command) || std::holds_alternative<zc::Disconnect>(command) ||
         std::holds_alternative<zc::Mode>(command) || std::holds_alternative<zc::Exec>(command) ||
         std::holds_alternative<zc::Ls>(command) || std::holds_alternative<zc::Sys>(command) ||
         std::holds_alternative<zc::Cp>(command);
}

int run_zivara(const std::filesystem::path& data_dir, args::ZivaraCommand command, const asio::any_io_executor& ex) {
  namespace mcp = wevi_zivara_app_lib::mcp;
  auto state = state::CliState::load(data_dir);
  auto dispatcher = mcp::block_on(ex, Dispatcher::connect_auto(data_dir));
  RunnerContext ctx{data_dir, std::move(state), *dispatcher};
  const int status = mcp::block_on(ex, run_zivara_command(ctx, std::move(command)));
  // Closes the in-process engine's sessions here, off the runtime's threads.
  dispatcher.reset();
  return status;
}

}  // namespace wevi_cli::runner
