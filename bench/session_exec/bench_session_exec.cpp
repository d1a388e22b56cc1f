// exec_command "true" through an authenticated host session (the login shell
// runs it, as every command runs), one at a time, best of 5 rounds of 200,
// against
//   (a) `ssh -S` running /bin/true over an open master connection to a
//       throw-away sshd on 127.0.0.1, and
//   (b) the same login shell command started with posix_spawn and waited for
//       here.
// HOME points to an empty folder, so our login shells read no user profile;
// sshd's shell is the account's own and may read its start-up files, which
// makes a run slow on some machines: its rounds are 20 runs each.
// Ends with "ratio exec_vs_ssh_command <x>" and "ratio exec_vs_local_spawn <x>".
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "support/host/fake_backend.hpp"
#include "support/host/test_controller.hpp"
#include "support/ratio_recorder.hpp"
#include "support/sshd.hpp"
#include "zivara/pty/exec.hpp"
#include "zivara/pty/session_manager.hpp"
#include "zivara/server/listener.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using wevi_test::host::TestController;
using Clock = std::chrono::steady_clock;
constexpr int kRounds = 5;
constexpr int kPerRound = 200;
constexpr int kSshPerRound = 20;

// The best round's time per run, in seconds; none when a run failed.
template <class F>
std::optional<double> best_round(F run_once, int per_round = kPerRound) {
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < per_round; ++i)
      if (!run_once()) return std::nullopt;
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() / per_round);
  }
  return best;
}

void report(benchmark::State& state, std::optional<double> t) {
  for (auto _ : state) {
    if (!t) {
      state.SkipWithError("a run failed");
      break;
    }
    state.SetIterationTime(*t);
  }
}

// Starts argv with envp and waits for it; true when it exited with 0.
bool spawn_and_wait(const std::vector<std::string>& argv, char** envp, const char* cwd = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (cwd) posix_spawn_file_actions_addchdir_np(&fa, cwd);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void BM_ExecThroughSession(benchmark::State& state) {
  auto backend = std::make_shared<testing::NiceMock<wevi_test::host::FakeHostBackend>>("bench-exec-host");
  backend->terminals = true;
  auto [tx, rx] = wevi_zivara::rt::make_watch<bool>(false);
  auto port = wevi_zivara::server::spawn_wrp_host_server("127.0.0.1:0", backend, rx);
  std::optional<double> t;
  if (port) {
    TestController c;
    if (c.connect_and_upgrade(*port) && c.handshake()) {
      auto hello = c.hello(*backend->pin);
      hello.trust_this_device = false;
      c.send_request(wevi_proto::WrpRpcRequest(hello), 1);
      auto w = c.receive();
      if (w.message && w.message->get<wevi_proto::event::Welcome>()) {
        wevi_proto::request::ExecCommand ex;
        ex.target_id = "primary";
        ex.command = "true";
        std::uint64_t id = 10;
        t = best_round([&] {
          c.send_request(wevi_proto::WrpRpcRequest(ex), ++id);
          auto r = c.receive();
          auto* res = r.message ? r.message->get<wevi_proto::event::ExecCommandResult>() : nullptr;
          return r.req_id == id && res && res->exit_code == 0;
        });
      }
    }
  }
  report(state, t);
  tx.send(true);
  wevi_test::wait_until([&] { return backend.use_count() == 1; });
}

void BM_LocalSpawn(benchmark::State& state) {
  const auto env = wevi_zivara::pty::ProcessEnv::current();
  auto launch = wevi_zivara::pty::build_stateless_login_command(env, "true", {}, std::nullopt, std::nullopt, {});
  std::optional<double> t;
  if (launch) {
    std::vector<char*> envp;
    for (auto& e : launch->envp) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = launch->cwd.string();
    t = best_round([&] { return spawn_and_wait(launch->argv, envp.data(), cwd.c_str()); });
  }
  report(state, t);
}

wevi_bench::SshMaster* g_master = nullptr;

void BM_SshCommand(benchmark::State& state) {
  auto argv = g_master->client();
  argv.push_back("/bin/true");
  report(state, best_round([&] { return spawn_and_wait(argv, environ); }, kSshPerRound));
}

std::string name(const char* bm) { return std::string(bm) + "/iterations:1/manual_time"; }

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const auto home = std::filesystem::temp_directory_path() / ("wevi-bench-exec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  wevi_bench::RatioRecorder rec;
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
