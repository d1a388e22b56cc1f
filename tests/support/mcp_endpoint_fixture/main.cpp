// mcp_endpoint_fixture [--port N]: the loopback MCP endpoint over an engine on the command
// line's host, on the data directory of WEVI_ZIVARA_DATA_DIR (else under HOME). Prints
// "listening on 127.0.0.1:<port>" once it accepts; SIGINT or SIGTERM ends it with 0.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/mcp/http_endpoint.hpp"
#include "app/mcp_cli/headless_host.hpp"
#include "zivara/client/client.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/vault/data_dir.hpp"

int main(int argc, char** argv) {
  int preferred = 0;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) preferred = std::atoi(argv[++i]);
  // Blocked before any thread exists, so only sigwait takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const auto data_dir = wevi_zivara::vault::resolve_zivara_data_dir();
  if (!data_dir) {
    std::fprintf(stderr, "mcp_endpoint_fixture: %s\n", data_dir.error().c_str());
    return 1;
  }
  int status = 0;
  {
    wevi_zivara::rt::Runtime runtime(2);
    const wevi_zivara::rt::RuntimeScope scope(runtime.executor());
    auto host = wevi_zivara_app_lib::mcp::embedded_cli::backend::HeadlessCliMcpHost::create(*data_dir);
    auto engine = wevi_zivara::mcp_core::McpAdapterEngine::create(host);
    const auto port =
        wevi_zivara_app_lib::mcp::spawn_mcp_http_server(engine, *data_dir, static_cast<std::uint16_t>(preferred));
    if (port == 0) {
      std::fprintf(stderr, "mcp_endpoint_fixture: no listener\n");
      status = 1;
    } else {
      std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
      std::fflush(stdout);
      int sig = 0;
      sigwait(&stop, &sig);
      std::printf("stopped\n");
      std::fflush(stdout);
    }
    for (const auto& client : host->list_connected_clients()) client->disconnect();
  }
  return status;
}
