// `connect_authorized_device` by bookmark through the application's MCP host to our
// host (a child process on 127.0.0.1) followed by `disconnect_device`, against
// `ssh -o BatchMode=yes` logging in afresh to a throw-away sshd on 127.0.0.1 and
// running `true`. Best of 5 rounds each, the rounds alternating so that both meet the
// same load. Prints "ratio gui_connect_vs_ssh_login <x>".
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "app/mcp_gui/gui_host.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/manual_time.hpp"
#include "support/ratio_recorder.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd.hpp"
#include "zivara/rt/runtime.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace mcp = wevi_zivara_app_lib::mcp;

constexpr int kRounds = 5;
constexpr int kConnectsPerRound = 20;
constexpr int kSshPerRound = 5;

struct Figures {
  std::optional<double> ours, ssh;  // seconds per connect, best round
};
Figures g_figures;

template <class F>
std::optional<double> per_run(F& once, int runs) {
  const auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i)
    if (!once()) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - t0).count() / runs;
}

// The application state over its own data directory and the state-only host over it,
// with a bookmark of our host.
class GuiHostOnOurHost {
 public:
  explicit GuiHostOnOurHost(const std::filesystem::path& root) : child_(root / "host", HOST_FIXTURE_PATH) {
    std::filesystem::create_directories(root / "app");
    std::filesystem::permissions(root / "app", std::filesystem::perms::owner_all);
    env_.set("WEVI_ZIVARA_DATA_DIR", (root / "app").string());
    if (child_.start() == 0) {
      std::fprintf(stderr, "our host did not start: %s\n", child_.describe().c_str());
      return;
    }
    wevi_zivara_app_lib::AppStateOptions o;
    o.host_options.lan_discovery = false;
    o.host_options.port_mapper = [](std::uint16_t, wevi_zivara::rt::WatchReceiver<bool>) {};
    state_ = wevi_zivara_app_lib::ZivaraAppState::with_data_dir_opts(root / "app", false, o);
    (void)state_->bookmarks.with([&](auto& list) { list = {child_.bookmark()}; });
    host_ = mcp::GuiMcpBackendHost::state_only(state_);
    ready_ = connect_and_disconnect();
  }
  bool ready() const { return ready_; }
  bool connect_and_disconnect() {
    std::promise<bool> done;
    asio::co_spawn(
        asio::make_strand(rt_.executor()),
        [&]() -> asio::awaitable<void> {
          auto client = co_await host_->connect_authorized_device(child_.host_id, false);
          if (!client) std::fprintf(stderr, "connect failed: %s\n", client.error().message.c_str());
          done.set_value(client.has_value());
        },
        asio::detached);
    const bool ok = done.get_future().get();
    return ok && host_->disconnect_device(child_.host_id).has_value();
  }

 private:
  wevi_test::ScopedEnv env_;
  wevi_test::ChildHost child_;
  wevi_zivara::rt::Runtime rt_{2};
  std::shared_ptr<wevi_zivara_app_lib::ZivaraAppState> state_;
  std::shared_ptr<mcp::GuiMcpBackendHost> host_;
  bool ready_ = false;
};

Figures measure() {
  wevi_test::TempDir root;
  GuiHostOnOurHost ours(root.path());
  wevi_bench::ThrowawaySshd sshd;
  if (!ours.ready() || !sshd.ready()) return {};
  auto argv = sshd.client({"-o", "BatchMode=yes"});
  argv.push_back("true");
  auto ssh_once = [&] { return wevi_bench::run_and_wait(argv); };
  auto ours_once = [&] { return ours.connect_and_disconnect(); };
  Figures f{1e300, 1e300};
  for (int r = 0; r < kRounds; ++r) {
    const auto o = per_run(ours_once, kConnectsPerRound);
    const auto s = per_run(ssh_once, kSshPerRound);
    if (!o || !s) return {};
    f.ours = std::min(*f.ours, *o);
    f.ssh = std::min(*f.ssh, *s);
  }
  return f;
}

void BM_GuiConnect(benchmark::State& state) { wevi_bench::report_manual_time(state, g_figures.ours); }
void BM_SshLogin(benchmark::State& state) { wevi_bench::report_manual_time(state, g_figures.ssh); }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  g_figures = measure();
  for (const auto& [name, fn] :
       {std::pair{"connect/gui_mcp_bookmark", &BM_GuiConnect}, std::pair{"connect/ssh_login_true", &BM_SshLogin}})
    benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("gui_connect_vs_ssh_login", wevi_bench::manual_time_run_name("connect/ssh_login_true"),
                  wevi_bench::manual_time_run_name("connect/gui_mcp_bookmark"));
  benchmark::Shutdown();
  return 0;
}
