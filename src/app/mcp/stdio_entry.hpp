#pragma once
// The two stdio MCP servers: the executable's `--mcp` mode and the command line's
// `mcp stdio`. Until the graphical application's state exists, both run their engine over
// the command line's headless host; `--mcp` first offers the host it names the PIN of
// its launcher's credential.

#include <filesystem>

#include <asio/any_io_executor.hpp>

namespace wevi_zivara_app_lib::mcp {

inline constexpr std::string_view kBridgeFatalParseText =
    "wevi-remote --mcp: fatal JSON parse error on stdin; failing closed (SESSION_LOST)";

// Takes the launcher's credential, builds a runtime of two workers and serves standard
// input to its end; returns then (the process ends with status 0). A line that is not
// UTF-8 or not JSON, or a lost session, ends the process with status 1.
void run_mcp_stdio_bridge(const std::filesystem::path& data_dir);

}  // namespace wevi_zivara_app_lib::mcp

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

inline constexpr std::string_view kCliFatalParseText =
    "wevi mcp stdio: fatal JSON parse error on stdin; failing closed (SESSION_LOST)";

// Serves standard input on the calling thread with the engine's tasks on `ex` (the
// command line's runtime); never returns: ends the process with status 0 at the end of
// input, 1 on its fatal errors. Reads no credential.
[[noreturn]] void run_dynamic_mcp_stdio_loop(std::filesystem::path data_dir, const asio::any_io_executor& ex);

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
