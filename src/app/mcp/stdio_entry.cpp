#include "app/mcp/stdio_entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/mcp/fd_credential.hpp"
#include "app/mcp/loopback_http.hpp"
#include "app/mcp/stdio_loop.hpp"
#include "app/mcp_cli/headless_host.hpp"
#include "app/mcp_gui/gui_host.hpp"
#include "app/state/app_state.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara_app_lib::mcp {

namespace {

[[noreturn]] void end_stdio_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // At once: the engine's sessions and tasks are not wound down.
  std::_Exit(status);
}

}  // namespace

void run_mcp_stdio_bridge(const std::filesystem::path& data_dir) {
  take_fd_credential_from_env();
  int status = 0;
  {
    wevi_zivara::rt::Runtime runtime(2);
    // The application's state without its cloud agent, made when an engine first runs
    // here; the connect flow asks the launcher's PIN first.
    const StdioLoopSetup setup{kBridgeFatalParseText, kBridgeProbeLimit, [&] {
                                 return GuiMcpBackendHost::state_only(
                                     ZivaraAppState::with_data_dir_opts(data_dir, /*start_cloud_agent=*/false));
                               }};
    status = run_stdio_loop(data_dir, runtime.executor(), setup);
    if (status != 0) end_stdio_process(status);
  }
}

}  // namespace wevi_zivara_app_lib::mcp

namespace wevi_zivara_app_lib::mcp::embedded_cli::backend {

void run_dynamic_mcp_stdio_loop(std::filesystem::path data_dir, const asio::any_io_executor& ex) {
  const StdioLoopSetup setup{kCliFatalParseText, kCliProbeLimit, [&] { return HeadlessCliMcpHost::create(data_dir); }};
  end_stdio_process(run_stdio_loop(data_dir, ex, setup));
}

}  // namespace wevi_zivara_app_lib::mcp::embedded_cli::backend
