// Hosting switched on and off from the settings screen, against an sshd
// started and stopped:
//   ours: `resume_agent_hosting` through the real dispatcher over the
//         application state (a strong PIN set, no display, terminals allowed)
//         until a TCP connect to the listener's port succeeds, then
//         `stop_all_agent_sessions` until it answers;
//   peer: a throw-away sshd on 127.0.0.1 (`sshd -D -e -f <config>`, keys made
//         once beforehand) started until a TCP connect succeeds, then SIGTERM
//         and its exit awaited.
// The two sides alternate run by run so that both meet the same load; warm-up
// runs are left out; medians. Prints "ratio resume_hosting_vs_sshd_start <x>".
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/settings/settings_install.hpp"
#include "support/connect_fixture.hpp"
#include "support/ports.hpp"
#include "support/sshd.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Answer = wevi_zivara_app_lib::ipc::Answer;

constexpr int kWarmUps = 3;
constexpr int kRuns = 31;
constexpr auto kAcceptLimit = std::chrono::seconds(20);

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Polls until the port accepts (by deadline); false when it never did.
bool until_accepts(std::uint16_t port) {
  const auto deadline = Clock::now() + kAcceptLimit;
  while (Clock::now() < deadline) {
    if (wevi_test::loopback_tcp_connects(port)) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// The application's side: the state and the dispatcher with the settings commands.
class OurHosting {
 public:
  OurHosting() {
    wevi_zivara_app_lib::commands::SettingsEnv env;
    env.host_listen_port = wevi_test::free_port("0.0.0.0");
    stage_.also_install([env](wevi_zivara_app_lib::ipc::Dispatcher& d) {
      return wevi_zivara_app_lib::commands::install_settings_commands(d, env);
    });
    ready_ = stage_.open() && stage_.call("set_agent_security_pin", {{"pin", "Str0ng#Pin"}}).kind == Answer::Kind::Json;
  }
  bool ready() const { return ready_; }

  bool cycle() {
    const auto resumed = stage_.call("resume_agent_hosting", nlohmann::json::object());
    if (resumed.kind != Answer::Kind::Json) {
      std::fprintf(stderr, "resume failed: %s\n", resumed.text.c_str());
      return false;
    }
    const std::uint16_t port = nlohmann::json::parse(resumed.text).at("wrp_port");
    if (port == 0 || !until_accepts(port)) return false;
    return stage_.call("stop_all_agent_sessions", nlohmann::json::object()).kind == Answer::Kind::Json;
  }

 private:
  wevi_test::ConnectStage stage_;
  bool ready_ = false;
};

// One sshd from its start until it accepts, then SIGTERM and its exit.
bool sshd_cycle(const std::vector<std::string>& command, std::uint16_t port) {
  std::vector<std::string> argv = command;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  const bool up = until_accepts(port);
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return up;
}

std::optional<double> timed_ms(const std::function<bool()>& run) {
  const auto t0 = Clock::now();
  if (!run()) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  wevi_bench::ThrowawaySshd sshd;
  if (!sshd.ready()) {
    std::printf("the sshd did not start\n");
    return 1;
  }
  const auto command = sshd.server_command();
  const std::uint16_t sshd_port = sshd.port();
  sshd.stop_server();
  OurHosting ours;
  if (!ours.ready()) {
    std::printf("the application state did not get ready\n");
    return 1;
  }
  std::vector<double> ours_ms, peer_ms;
  for (int i = 0; i < kWarmUps + kRuns; ++i) {
    const auto a = timed_ms([&] { return ours.cycle(); });
    const auto b = timed_ms([&] { return sshd_cycle(command, sshd_port); });
    if (!a || !b) {
      std::printf("run %d failed (%s)\n", i, !a ? "ours" : "sshd");
      return 1;
    }
    if (i < kWarmUps) continue;
    ours_ms.push_back(*a);
    peer_ms.push_back(*b);
  }
  const double o = median(ours_ms), p = median(peer_ms);
  std::printf("resume_agent_hosting until it accepts, then stop: median %.2f ms\n", o);
  std::printf("sshd start until it accepts, then SIGTERM and exit: median %.2f ms\n", p);
  std::printf("ratio resume_hosting_vs_sshd_start %.2f\n", p / o);
  return 0;
}
