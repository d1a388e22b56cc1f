#include "cli/runner/runner.hpp"

#include <algorithm>
#include <cstdint>
#include <variant>

#include "app/mcp/block_on.hpp"
#include "cli/args/cli.hpp"
#include "cli/runner/handlers.hpp"
#include "zivara/client/pending_auth.hpp"

#include <fmt/format.h>

namespace wevi_cli::runner {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

asio::awaitable<int> run_help() {
  const std::string_view words[] = {"remote"};
  print_line(stdout, args::help_text(words, args::kDefaultProgramName));
  co_return 0;
}

}  // namespace

asio::awaitable<int> run_zivara_command(RunnerContext& ctx, args::ZivaraCommand command) {
  // Each handler takes its command by value, so its coroutine owns it; a sub-command
  // without a handler does not compile.
  return std::visit(Overloaded{
                        [](zc::Help&) { return run_help(); },
                        [&ctx](zc::Devices& c) { return run_devices(ctx, std::move(c)); },
                        [&ctx](zc::Connect& c) { return run_connect(ctx, std::move(c)); },
                        [&ctx](zc::Disconnect& c) { return run_disconnect(ctx, std::move(c)); },
                        [&ctx](zc::Mode& c) { return run_mode(ctx, std::move(c)); },
                        [&ctx](zc::Exec& c) { return run_exec(ctx, std::move(c)); },
                        [&ctx](zc::Ls& c) { return run_ls(ctx, std::move(c)); },
                        [&ctx](zc::Sys& c) { return run_sys(ctx, std::move(c)); },
                        [&ctx](zc::Cp& c) { return run_cp(ctx, std::move(c)); },
                        [&ctx](zc::Snap& c) { return run_snap(ctx, std::move(c)); },
                        [&ctx](zc::Click& c) { return run_click(ctx, std::move(c)); },
                        [&ctx](zc::Drag& c) { return run_drag(ctx, std::move(c)); },
                        [&ctx](zc::Scroll& c) { return run_scroll(ctx, std::move(c)); },
                        [&ctx](zc::Key& c) { return run_key(ctx, std::move(c)); },
                        [&ctx](zc::Type& c) { return run_type(ctx, std::move(c)); },
                        [&ctx](zc::Forward& c) { return run_forward(ctx, std::move(c)); },
                        [&ctx](zc::Tunnel& c) { return run_tunnel(ctx, std::move(c)); },
                    },
                    command);
}

int run_zivara(const std::filesystem::path& data_dir, args::ZivaraCommand command, const asio::any_io_executor& ex) {
  namespace mcp = wevi_zivara_app_lib::mcp;
  auto state = state::CliState::load(data_dir);
  auto dispatcher = mcp::block_on(ex, Dispatcher::connect_auto(data_dir));
  // In process nobody else tells the user why a connect stands still: the host's person
  // is being asked (through the gateway the window shows that itself).
  if (!dispatcher->gui_http_proxy())
    wevi_zivara::client::set_approval_wait_observer(std::make_shared<const wevi_zivara::client::ApprovalWaitObserver>(
        [](const wevi_zivara::client::AuthPendingNotice& notice, std::chrono::seconds wait) {
          // The host's own deadline, unless this side gives up first.
          const auto seconds = std::min<std::int64_t>(notice.timeout_secs, wait.count());
          print_line(stderr, fmt::format("Waiting for the host to approve this connection (up to {} s)…", seconds));
        }));
  RunnerContext ctx{data_dir, std::move(state), *dispatcher};
  const int status = mcp::block_on(ex, run_zivara_command(ctx, std::move(command)));
  // Closes the in-process engine's sessions here, off the runtime's threads.
  dispatcher.reset();
  return status;
}

}  // namespace wevi_cli::runner
