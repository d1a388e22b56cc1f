// The MCP front against its peers:
// (a) the nesting check of raw MCP messages over a 512 KiB request whose one long string
//     is full of escaped quotes, against memchr of a byte the message does not hold (the
//     speed of one plain pass over the same bytes): "ratio depth_scan_512k_vs_memchr <x>".
// (b) an agent's `wevi_connect` by bookmark (PIN, pinned host key) to our host plus its
//     `wevi_disconnect`, two raw JSON-RPC messages through the engine over the command
//     line's host, against `ssh -o BatchMode=yes root@127.0.0.1 true` to a throw-away
//     sshd on loopback. Our host is the host fixture's code in this process with its own
//     data directory. Median of 20 and of 5: "ratio mcp_connect_vs_ssh_login <x>" (ssh's
//     time over ours).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "app/mcp_cli/headless_host.hpp"
#include "support/host_fixture/fixture_host.hpp"
#include "support/ratio_recorder.hpp"
#include "support/sshd.hpp"
#include "support/temp_files.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace {

namespace mc = wevi_zivara::mcp_core;
using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// A `tools/call` writing text of lines with quoted words, as large as a message may be.
std::string large_message() {
  const std::string head = R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"name":"wevi_fs_write_text",)"
                           R"("arguments":{"path":"/tmp/a.txt","content":")";
  const std::string tail = R"("}}})";
  std::string body;
  const std::string line = R"(say \"hello\" to [the] {world} and \\ back\n)";
  while (head.size() + body.size() + line.size() + tail.size() <= 512 * 1024) body += line;
  return head + body + tail;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

// One tool call through the raw front; its structured result, or none.
std::optional<json> tool_call(wevi_zivara::rt::Runtime& rt, mc::McpAdapterEngine& engine, const std::string& name,
                              const json& args) {
  const json message{
      {"id", 1}, {"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}};
  auto fut = asio::co_spawn(asio::make_strand(rt.executor()), engine.handle_raw_jsonrpc_bytes(message.dump()),
                            asio::use_future);
  if (fut.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::nullopt;
  auto reply = fut.get();
  if (!reply || !*reply) return std::nullopt;
  const json& result = (**reply).at("result");
  if (result.at("isError") != false) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), result.dump().c_str());
    return std::nullopt;
  }
  return result.at("structuredContent");
}

std::optional<double> mcp_connect_ms() {
  wevi_test::TempDir root;
  const auto host_dir = root.path() / "host";
  std::filesystem::create_directory(host_dir);
  std::filesystem::permissions(host_dir, std::filesystem::perms::owner_all);
  const std::string pin = "739251";
  const auto key = wevi_zivara::e2ee::HostIdentityKeypair::load_or_generate(host_dir);
  if (!key) return std::nullopt;
  wevi_test::write_file(host_dir / "host_security.json",
                        json{{"security_pin", pin}, {"manual_approval_enabled", false}}.dump(2));
  ::setenv("WEVI_ZIVARA_DATA_DIR", host_dir.c_str(), 1);
  wevi_test::host_fixture::FixtureOptions o;
  o.lan_discovery = false;
  o.port_mapping = false;
  auto host = wevi_test::host_fixture::start_fixture_host(std::move(o));
  if (!host) {
    std::fprintf(stderr, "host: %s\n", host.error().c_str());
    return std::nullopt;
  }
  std::optional<double> result;
  {
    namespace be = wevi_zivara_app_lib::mcp::embedded_cli::backend;
    wevi_zivara::rt::Runtime rt(2);  // outlives the clients
    const auto cli = be::HeadlessCliMcpHost::create(root.path() / "cli");
    wevi_zivara::vault::save_saved_host_bookmarks(
        cli->data_dir(),
        {{host->host_id, "Bench host", "127.0.0.1:" + std::to_string(host->port), pin, key->public_key_hex()}});
    const auto engine = mc::McpAdapterEngine::create(cli);
    std::vector<double> runs;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = SteadyClock::now();
      if (!tool_call(rt, *engine, "wevi_connect", {{"host_id", host->host_id}}) ||
          !tool_call(rt, *engine, "wevi_disconnect", {{"host_id", host->host_id}}))
        break;
      runs.push_back(ms_since(t0));
    }
    if (runs.size() == 20) result = median(runs);
  }
  host->backend->emergency_stop("bench over");
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string message = large_message();
  if (wevi_zivara::mcp_core::check_json_depth(message) || std::memchr(message.data(), '\x01', message.size())) {
    std::printf("the message is not what the benchmark needs\n");
    return 1;
  }
  std::printf("message %zu bytes\n", message.size());
  benchmark::RegisterBenchmark("check_json_depth/512k", [&](benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(wevi_zivara::mcp_core::check_json_depth(message));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  });
  benchmark::RegisterBenchmark("memchr_absent/512k", [&](benchmark::State& state) {
    for (auto _ : state) {
      benchmark::DoNotOptimize(message.data());
      benchmark::DoNotOptimize(std::memchr(message.data(), '\x01', message.size()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * message.size()));
  });
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);

  const auto ours = mcp_connect_ms();
  const auto ssh = wevi_bench::ssh_login_median_ms(5);
  if (ours) std::printf("mcp_connect/ours: %.2f ms (median of 20)\n", *ours);
  if (ssh) std::printf("mcp_connect/ssh_login: %.0f ms (median of 5)\n", *ssh);
  if (!ssh) std::printf("mcp_connect/ssh_login: no sshd on loopback, left out\n");

  rec.print_ratio("depth_scan_512k_vs_memchr", "memchr_absent/512k", "check_json_depth/512k");
  if (ours && ssh) std::printf("ratio mcp_connect_vs_ssh_login %.1f\n", *ssh / *ours);
  return ours ? 0 : 1;
}
