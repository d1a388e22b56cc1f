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
#include "zivara/net_profile/cache.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara_app_lib::mcp {

namespace {

[[noreturn]] void end_stdio_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  // At once: the engine's sessions and tasks are not wound down.
  std::_Exit(status);
}

// Without the cloud agent no "registered" brings the cloud's network profile:
// a signed-in bridge fetches it, so that its punches ask the cloud's STUN servers.
void start_signed_in_profile_refresh(const ZivaraAppState& state) {
  const auto base = state.account.read(
      [](const AccountSessionView& a) { return a.signed_in && a.cloud_url ? *a.cloud_url : std::string(); });
  if (base && !base->empty()) wevi_zivara::net_profile::start_network_profile_refresh(*base);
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
                                 auto state = ZivaraAppState::with_data_dir_opts(data_dir, /*start_cloud_agent=*/false);
                                 start_signed_in_profile_refresh(*state);
                                 return GuiMcpBackendHost::state_only(std::move(state));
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
