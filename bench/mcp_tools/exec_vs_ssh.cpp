/*
 * Takes all its timings up front and then hands them to Google Benchmark as finished figures.
 * Registering runs the measurement: an engine in this process is connected to a child host, an ssh
 * master is opened, and the best round of each side goes into one shared variable. The registered
 * functions only report from that variable. The ratio is looked up in the recorder by run name, so
 * it has to be printed after the benchmarks ran.
 */
#include "exec_vs_ssh.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "app/mcp_cli/headless_host.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/manual_time.hpp"
#include "support/sshd.hpp"
#include "zivara/client/client.hpp"
#include "zivara/mcp_core/engine.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace wevi_bench {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace be = wevi_zivara_app_lib::mcp::embedded_cli::backend;

// In all 500 execs and 100 ssh runs. The counts may differ because per_run divides by its own.
constexpr int kRounds = 5;
constexpr int kExecPerRound = 100;
constexpr int kSshPerRound = 20;

// Both are set or both are empty, as measure() returns an empty pair on any failure.
struct Figures {
  std::optional<double> exec, ssh;  // seconds per command, best round
};
// Written once by register_benchmarks and read by the two benchmark functions, which are plain
// function pointers and can capture nothing.
Figures g_figures;

// One round's time per run in seconds; none when a run failed.
template <class F>
std::optional<double> per_run(F& once, int runs) {
  // The mean over one round: 100 runs in 0.25 s give 0.0025 s. A single failed run voids the
  // round.
  const auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i)
    if (!once()) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - t0).count() / runs;
}

// The engine over the command line's host, bound to our host by a bookmark.
class EngineOnOurHost {
 public:
  explicit EngineOnOurHost(const std::filesystem::path& root) : child_(root, HOST_FIXTURE_PATH) {
    if (child_.start() == 0) {
      std::fprintf(stderr, "our host did not start: %s\n", child_.describe().c_str());
      return;
    }
    // Saved before the connect call, which gives only the host_id and leaves address and PIN to
    // the bookmark.
    wevi_zivara::vault::save_saved_host_bookmarks(host_->data_dir(), {child_.bookmark()});
    const json connected = call("wevi_connect", {{"host_id", child_.host_id}, {"mode", "background"}});
    ready_ = connected.value("isError", true) == false;
    if (!ready_) std::fprintf(stderr, "wevi_connect failed: %s\n", connected.dump().c_str());
  }
  ~EngineOnOurHost() {
    // This body runs before any member is destroyed, so the runtime and the engine still exist
    // while the clients disconnect.
    for (const auto& c : host_->list_connected_clients()) c->disconnect();
  }
  bool ready() const { return ready_; }
  // One `tools/call`; its tool result.
  json call(const std::string& name, json args) {
    const json message{{"id", ++id_},
                       {"jsonrpc", "2.0"},
                       {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", std::move(args)}}}};
    // Turns the coroutine into a blocking call. The lambda may capture this frame by reference
    // because get() holds the frame until the value is set.
    std::promise<std::optional<json>> done;
    asio::co_spawn(
        asio::make_strand(rt_.executor()),
        [&]() -> asio::awaitable<void> { done.set_value(co_await engine_->handle_jsonrpc_value(message)); },
        asio::detached);
    const auto reply = done.get_future().get();
    return reply && reply->contains("result") ? reply->at("result") : json();
  }
  bool exec_true() {
    const json r = call("wevi_exec_command", {{"command", "true"}, {"shell", "direct"}});
    // The tool can succeed while the command fails, so the exit code is checked too, and only once
    // "isError" is false.
    return r.value("isError", true) == false && r.at("structuredContent").at("exit_code") == 0;
  }

 private:
  // The order of the members matters. host_ takes its directory from child_, and engine_ is built
  // on host_. Destruction runs backwards, so the runtime goes after engine_ and host_, and the
  // child host goes last.
  wevi_test::ChildHost child_;
  wevi_zivara::rt::Runtime rt_{2};
  std::shared_ptr<be::HeadlessCliMcpHost> host_ =
      be::HeadlessCliMcpHost::create(child_.data_dir().parent_path() / "cli");
  std::shared_ptr<wevi_zivara::mcp_core::McpAdapterEngine> engine_ =
      wevi_zivara::mcp_core::McpAdapterEngine::create(host_);
  int id_ = 0;
  bool ready_ = false;
};

Figures measure() {
  wevi_test::TempDir root;
  // The host's commands and sshd's run with a home of their own.
  EngineOnOurHost ours(root.path());
  ThrowawaySshd sshd;
  if (!ours.ready() || !sshd.ready()) return {};
  SshMaster master(sshd, root.path() / "ssh-control");
  if (!master.ready()) return {};
  auto argv = master.client();
  argv.push_back("true");
  auto ssh_once = [&] { return run_and_wait(argv); };
  auto exec_once = [&] { return ours.exec_true(); };
  // Start values far above any real time, so the first round replaces them and std::min has
  // something to compare with.
  Figures f{1e300, 1e300};
  for (int r = 0; r < kRounds; ++r) {
    const auto e = per_run(exec_once, kExecPerRound);
    const auto s = per_run(ssh_once, kSshPerRound);
    // A failure in a late round throws away the earlier ones as well.
    if (!e || !s) return {};
    f.exec = std::min(*f.exec, *e);
    f.ssh = std::min(*f.ssh, *s);
  }
  return f;
}

void BM_McpExec(benchmark::State& state) { wevi_bench::report_manual_time(state, g_figures.exec); }
void BM_SshMaster(benchmark::State& state) { wevi_bench::report_manual_time(state, g_figures.ssh); }

}  // namespace

void ExecVsSshMaster::register_benchmarks() {
  g_figures = measure();
  // One iteration with manual time is enough, as the functions report a stored figure and run no
  // command.
  for (const auto& [name, fn] :
       {std::pair{"exec_true/mcp_exec_command", &BM_McpExec}, std::pair{"exec_true/ssh_master", &BM_SshMaster}})
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}

void ExecVsSshMaster::print_ratio(const RatioRecorder& rec) const {
  // These names must stay the same as those registered above, or the lookup misses them.
  rec.print_ratio("exec_vs_ssh_master", wevi_bench::manual_time_run_name("exec_true/ssh_master"),
                  wevi_bench::manual_time_run_name("exec_true/mcp_exec_command"));
}

}  // namespace wevi_bench
