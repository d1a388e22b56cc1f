// exec_command "true" through an authenticated host session (the login shell
// runs it, as every command runs), one at a time, best of 5 rounds of 200,
// against
//   (a) `ssh -S` running /bin/true over an open master connection to a
//       throw-away sshd on 127.0.0.1, and
//   (b) the same login shell command started with posix_spawn and waited for
//       here; its rounds alternate with ours.
// HOME points to an empty folder, so our login shells read no user profile;
// sshd's shell is the account's own and may read its start-up files, which
// makes a run slow on some machines: its rounds are 20 runs each.
// Ends with "ratio exec_vs_ssh_command <x>" and "ratio exec_vs_local_spawn <x>".
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/bench_host.hpp"
#include "support/host/test_controller.hpp"
#include "support/ratio_recorder.hpp"
#include "support/sshd.hpp"
#include "zivara/pty/exec.hpp"
#include "zivara/rt/allocator.hpp"

namespace {

using namespace std::chrono_literals;
using wevi_test::host::TestController;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr int kPerRound = 200;
constexpr int kSshPerRound = 20;

// One round's time per run, in seconds; none when a run failed.
template <class F>
std::optional<double> round_time(F& run_once, int per_round) {
  const auto t0 = Clock::now();
  for (int i = 0; i < per_round; ++i)
    if (!run_once()) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - t0).count() / per_round;
}

// The best of kRounds rounds; none when a run failed.
template <class F>
std::optional<double> best_round(F run_once, int per_round) {
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    const auto t = round_time(run_once, per_round);
    if (!t) return std::nullopt;
    best = std::min(best, *t);
  }
  return best;
}

using wevi_bench::report_measured;

// The best rounds of ours and of the local spawn. Their rounds alternate, so
// that both meet the same load on a shared machine.
struct ExecFigures {
  std::optional<double> session, local;
};

ExecFigures measure_exec() {
  wevi_bench::BenchHost host("bench-exec-host", {wevi_bench::online_desktop("primary")});
  host.backend->terminals = true;
  TestController c;
  if (!c.connect_and_upgrade(host.port) || !c.handshake()) return {};
  auto hello = c.hello(*host.backend->pin);
  hello.trust_this_device = false;
  c.send_request(wevi_proto::WrpRpcRequest(hello), 1);
  auto w = c.receive();
  if (!w.message || !w.message->get<wevi_proto::event::Welcome>()) return {};
  wevi_proto::request::ExecCommand ex;
  ex.target_id = "primary";
  ex.command = "true";
  std::uint64_t id = 10;
  auto session_once = [&] {
    c.send_request(wevi_proto::WrpRpcRequest(ex), ++id);
    auto r = c.receive();
    auto* res = r.message ? r.message->get<wevi_proto::event::ExecCommandResult>() : nullptr;
    return r.req_id == id && res && res->exit_code == 0;
  };

  const auto env = wevi_zivara::pty::ProcessEnv::current();
  auto launch = wevi_zivara::pty::build_stateless_login_command(env, "true", {}, std::nullopt, std::nullopt, {});
  if (!launch) return {};
  std::vector<char*> envp;
  for (auto& e : launch->envp) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = launch->cwd.string();
  auto local_once = [&] { return wevi_bench::run_and_wait(launch->argv, {.envp = envp.data(), .cwd = cwd.c_str()}); };

  double session = 1e300, local = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    const auto s = round_time(session_once, kPerRound);
    const auto l = round_time(local_once, kPerRound);
    if (!s || !l) return {};
    session = std::min(session, *s);
    local = std::min(local, *l);
  }
  return {session, local};
}

ExecFigures g_exec;

void BM_ExecThroughSession(benchmark::State& state) { report_measured(state, g_exec.session); }
void BM_LocalSpawn(benchmark::State& state) { report_measured(state, g_exec.local); }

wevi_bench::SshMaster* g_master = nullptr;

void BM_SshCommand(benchmark::State& state) {
  auto argv = g_master->client();
  argv.push_back("/bin/true");
  report_measured(state, best_round([&] { return wevi_bench::run_and_wait(argv); }, kSshPerRound));
}

std::string name(const char* bm) { return std::string(bm) + "/iterations:1/manual_time"; }

}  // namespace

int main(int argc, char** argv) {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  benchmark::Initialize(&argc, argv);
  const auto home = std::filesystem::temp_directory_path() / ("wevi-bench-exec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  wevi_bench::RatioRecorder rec;
  g_exec = measure_exec();
  benchmark::RegisterBenchmark("exec_true/session", BM_ExecThroughSession)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("exec_true/local_spawn", BM_LocalSpawn)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);

  wevi_bench::ThrowawaySshd sshd;
  std::unique_ptr<wevi_bench::SshMaster> master;
  if (sshd.ready()) {
    master = std::make_unique<wevi_bench::SshMaster>(sshd, home / "ssh-control");
    if (master->ready()) {
      g_master = master.get();
      benchmark::RegisterBenchmark("exec_true/ssh_master", BM_SshCommand)
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  } else {
    std::fprintf(stderr, "no sshd on loopback: the ssh figure is left out\n");
  }
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("exec_vs_ssh_command", name("exec_true/ssh_master"), name("exec_true/session"));
  rec.print_ratio("exec_vs_local_spawn", name("exec_true/local_spawn"), name("exec_true/session"));
  master.reset();
  std::filesystem::remove_all(home);
  benchmark::Shutdown();
  return 0;
}
