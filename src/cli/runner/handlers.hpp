#pragma once
// The handlers of the remote sub-commands; each returns the command's exit status.

#include <asio/awaitable.hpp>

#include "cli/args/zivara.hpp"
#include "cli/runner/steps.hpp"

namespace wevi_cli::runner {

namespace zc = args::zivara;

// The status of a command ended by Ctrl+C.
inline constexpr int kInterruptedStatus = 130;

asio::awaitable<int> run_devices(RunnerContext& ctx, zc::Devices cmd);
asio::awaitable<int> run_connect(RunnerContext& ctx, zc::Connect cmd);
asio::awaitable<int> run_disconnect(RunnerContext& ctx, zc::Disconnect cmd);
asio::awaitable<int> run_mode(RunnerContext& ctx, zc::Mode cmd);
asio::awaitable<int> run_exec(RunnerContext& ctx, zc::Exec cmd);
asio::awaitable<int> run_ls(RunnerContext& ctx, zc::Ls cmd);
asio::awaitable<int> run_sys(RunnerContext& ctx, zc::Sys cmd);
asio::awaitable<int> run_cp(RunnerContext& ctx, zc::Cp cmd);
asio::awaitable<int> run_snap(RunnerContext& ctx, zc::Snap cmd);
asio::awaitable<int> run_click(RunnerContext& ctx, zc::Click cmd);
asio::awaitable<int> run_drag(RunnerContext& ctx, zc::Drag cmd);
asio::awaitable<int> run_scroll(RunnerContext& ctx, zc::Scroll cmd);
asio::awaitable<int> run_key(RunnerContext& ctx, zc::Key cmd);
asio::awaitable<int> run_type(RunnerContext& ctx, zc::Type cmd);
asio::awaitable<int> run_forward(RunnerContext& ctx, zc::Forward cmd);
asio::awaitable<int> run_tunnel(RunnerContext& ctx, zc::Tunnel cmd);

}  // namespace wevi_cli::runner
