// mcp_endpoint_fixture [--port N]: the loopback MCP endpoint over an engine on the command
// line's host, on the data directory of WEVI_ZIVARA_DATA_DIR (else under HOME). Prints
// "listening on 127.0.0.1:<port>" once it answers; SIGINT or SIGTERM ends it with 0.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/mcp/block_on.hpp"
#include "app/mcp/http_endpoint.hpp"
#include "app/mcp/loopback_http.hpp"
#include "app/mcp_cli/headless_host.hpp"
#include "zivara/client/client.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/vault/data_dir.hpp"

namespace {

namespace mcp = wevi_zivara_app_lib::mcp;

// Probes itself as its clients do until the probe finds it within their tightest limit
// (or 60 s have passed). The first answers page in the serving path, which on a busy
// machine can take longer than that limit: a client probing then would find no gateway,
// so the ready line waits for an answer in time.
void wait_until_found_in_time(const asio::any_io_executor& ex, const std::filesystem::path& data_dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline)
    if (mcp::block_on(ex, mcp::embedded_cli::backend::probe_data_dir_gateway(data_dir, mcp::kBridgeProbeLimit))) return;
}

}  // namespace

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
    auto host = mcp::embedded_cli::backend::HeadlessCliMcpHost::create(*data_dir);
    auto engine = wevi_zivara::mcp_core::McpAdapterEngine::create(host);
    const auto port = mcp::spawn_mcp_http_server(engine, *data_dir, static_cast<std::uint16_t>(preferred));
    if (port == 0) {
      std::fprintf(stderr, "mcp_endpoint_fixture: no listener\n");
      status = 1;
    } else {
      wait_until_found_in_time(runtime.executor(), *data_dir);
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
