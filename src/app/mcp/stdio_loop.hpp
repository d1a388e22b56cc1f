#pragma once
// The JSON-RPC line loop shared by `--mcp` (run_mcp_stdio_bridge) and the command line's
// `mcp stdio` (run_dynamic_mcp_stdio_loop): one message per line of standard input, one
// reply line on standard output. A message goes to the graphical application's loopback
// gateway when a probe found it (at the start, then at most every 2 s while none is
// known, and once after a refused connection), otherwise to an MCP engine in this
// process created on the first message that needs it. Standard output carries JSON-RPC
// lines only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "zivara/mcp_core/backend_host.hpp"

namespace wevi_zivara_app_lib::mcp {

struct StdioLoopSetup {
  // Written with a line feed to standard error when a line is not UTF-8 or not JSON.
  std::string_view fatal_parse_text;
  // The health probe's time limit.
  std::chrono::milliseconds probe_limit;
  // The in-process engine's host, made once on first use.
  std::function<std::shared_ptr<wevi_zivara::mcp_core::McpBackendHost>()> make_host;
};

// Serves standard input to its end on the calling thread; the engine's tasks run on `ex`.
// The exit status: 0 at the end of input or a read error; 1 after a complete line that is
// not UTF-8 or not JSON, or when the engine reports SESSION_LOST.
int run_stdio_loop(const std::filesystem::path& data_dir, const asio::any_io_executor& ex, const StdioLoopSetup& setup);

}  // namespace wevi_zivara_app_lib::mcp
