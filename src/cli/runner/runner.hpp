#pragma once
// Runs one parsed `zivara` sub-command as MCP tool calls and gives its exit status.

#include <filesystem>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "cli/args/zivara.hpp"
#include "cli/runner/steps.hpp"

namespace wevi_cli::runner {

// One sub-command on a context made for it: 0, 1, or exec's remote exit code. Every
// failure is printed when it returns.
asio::awaitable<int> run_zivara_command(RunnerContext& ctx, args::ZivaraCommand command);

// The whole run on `ex` (blocking the calling thread, not one of the runtime's): the CLI
// state of `data_dir`, one dispatcher, the sub-command, then the in-process engine's
// sessions closed while the runtime still runs.
int run_zivara(const std::filesystem::path& data_dir, args::ZivaraCommand command, const asio::any_io_executor& ex);

}  // namespace wevi_cli::runner
