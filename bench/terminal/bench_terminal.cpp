// The terminal output pump against a raw read loop on a pseudo-terminal:
//   pump_256MiB/ours:    256 MiB of output from a live session to one in-process
//                        viewer that consumes its events and acknowledges each
//                        one (offset of the consumed bytes, window 262,144);
//   pump_256MiB/raw_pty: the same writer on the slave of a fresh PTY pair, its
//                        master read to the end of output in a plain loop.
// The writer is `head -c 268435456 /dev/zero | tr '\0' y`. Best of 3 rounds
// each, ours and the raw loop's alternating.
// Then end to end (end_to_end.hpp): a persistent terminal through our host (a
// process of its own: this program started with kTerminalHostProcessFlag) and
// controller on 127.0.0.1 against `ssh -tt` into a throw-away sshd running the
// same shell in tmux, for output throughput and for the echo of single typed
// characters (p50 and p99 printed for both).
// Ends with "ratio pump_vs_raw_pty <x>" (raw time over ours),
// "ratio terminal_output_vs_ssh_tmux <x>" (ssh's time over ours) and
// "ratio echo_p99_vs_ssh_tmux <x>" (ssh's p99 over ours).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/ratio_recorder.hpp"
#include "terminal/end_to_end.hpp"
#include "terminal/terminal_links.hpp"
#include "zivara/pty/session_manager.hpp"
#include "zivara/rt/allocator.hpp"

namespace {

namespace pty = wevi_zivara::pty;
using namespace std::chrono_literals;

constexpr std::size_t kBytes = 256u << 20;
constexpr std::uint32_t kWindow = 262144;
const std::string kWriter = fmt::format("head -c {} /dev/zero | tr '\\0' y", kBytes);
constexpr int kPumpRounds = 3;

// A home of its own for the shell, removed at the end.
struct BenchHome {
  std::string path;
  BenchHome() {
    char tmpl[] = "/tmp/wevi-bench-terminal-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~BenchHome() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
};

// A live session whose output one in-process viewer consumes and acknowledges.
class OurPump {
 public:
  OurPump() {
    host_.env.vars = {{"HOME", home_.path}, {"PATH", "/usr/bin:/bin"}, {"PS1", "$ "}, {"HISTFILE", "/dev/null"}};
    host_.env.uid = ::geteuid();
    manager_ = pty::PtySessionManager::with_mux_dir(host_, std::filesystem::path(home_.path) / "mux");
    pty::OpenTerminalFields fields;
    fields.cols = 80;
    fields.rows = 24;
    fields.shell = "/bin/bash";
    fields.persistent = false;
    if (auto opened = manager_->open_terminal("bench", 1, fields, queue_); !opened)
      std::fprintf(stderr, "pump_256MiB/ours: %s\n", opened.error().c_str());
    else
      open_ = true;
  }
  ~OurPump() { manager_->close_all_terminals(true); }

  // The time of one run of the writer to its marker; none when it failed.
  std::optional<double> round(int n) {
    if (!open_) return std::nullopt;
    const std::string marker = fmt::format("pump-{}-done", n);
    const std::uint64_t start = consumed_;
    const auto t0 = std::chrono::steady_clock::now();
    if (!manager_->write_by_term_num("bench", 1, fmt::format("{}; printf 'pump-%s\\n' '{}-done'\n", kWriter, n)) ||
        !read_until(marker)) {
      std::fprintf(stderr, "pump_256MiB/ours: the session's output did not arrive\n");
      return std::nullopt;
    }
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (consumed_ - start < kBytes) {
      std::fprintf(stderr, "pump_256MiB/ours: output went missing\n");
      return std::nullopt;
    }
    return t;
  }

 private:
  // Consumes events until `marker` has been seen, acknowledging each output event.
  bool read_until(const std::string& marker) {
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    std::string tail;
    while (true) {
      auto e = queue_->receive(deadline);
      if (!e) return false;
      auto* out = std::get_if<pty::PtyOutput>(&*e);
      if (!out) continue;
      consumed_ = out->offset + out->data.size();
      manager_->ack_by_term_num("bench", 1, consumed_, kWindow);
      tail += out->data.size() > 64 ? std::string_view(out->data).substr(out->data.size() - 64) : out->data;
      if (tail.find(marker) != std::string::npos) return true;
      if (tail.size() > 128) tail.erase(0, tail.size() - 64);
    }
  }

  BenchHome home_;
  pty::PtyHost host_;
  std::shared_ptr<pty::PtySessionManager> manager_;
  std::shared_ptr<pty::PtyEventQueue> queue_ = std::make_shared<pty::PtyEventQueue>();
  std::uint64_t consumed_ = 0;
  bool open_ = false;
};

// The time of the writer on the slave of a fresh PTY pair, its master read to
// the end of output in a plain loop; none when it failed.
std::optional<double> raw_pty_round() {
  auto pair = pty::open_pty_pair(80, 24);
  if (!pair) {
    std::fprintf(stderr, "pump_256MiB/raw_pty: %s\n", pair.error().c_str());
    return std::nullopt;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pair->master);
    if (pty::harden_child_process_state(pair->slave) != 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "-c", kWriter.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pair->slave);
  std::size_t got = 0;
  static char buf[65536];
  while (true) {
    const ssize_t n = ::read(pair->master, buf, sizeof buf);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the writer has gone
  }
  const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(pair->master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got < kBytes) {
    std::fprintf(stderr, "pump_256MiB/raw_pty: output went missing\n");
    return std::nullopt;
  }
  return t;
}

struct PumpFigures {
  std::optional<double> ours_s, raw_s;  // best round, seconds
};

// Rounds alternate between the two, so that both meet the same load.
PumpFigures measure_pumps() {
  PumpFigures f;
  OurPump ours;
  bool ours_ok = true, raw_ok = true;
  const auto keep_best = [](const char* name, int round, std::optional<double>& best, std::optional<double> t,
                            bool& ok) {
    if (!t) {
      ok = false;
      return;
    }
    std::printf("%s round %d: %.3f s, %.1f MB/s\n", name, round, *t, static_cast<double>(kBytes) / 1e6 / *t);
    best = std::min(best.value_or(*t), *t);
  };
  for (int round = 1; round <= kPumpRounds; ++round) {
    if (ours_ok) keep_best("pump_256MiB/ours", round, f.ours_s, ours.round(round), ours_ok);
    if (raw_ok) keep_best("pump_256MiB/raw_pty", round, f.raw_s, raw_pty_round(), raw_ok);
  }
  if (!ours_ok) f.ours_s.reset();
  if (!raw_ok) f.raw_s.reset();
  return f;
}

namespace e2e = wevi_bench::terminal;

// Measured once, by the first end-to-end benchmark that runs.
std::optional<e2e::EndToEndFigures> g_end_to_end;
const e2e::EndToEndFigures& end_to_end() {
  if (!g_end_to_end) g_end_to_end = e2e::measure_end_to_end();
  return *g_end_to_end;
}

using wevi_bench::report_measured;

// Measured once, by the first pump benchmark that runs.
const PumpFigures& pumps() {
  static const PumpFigures f = measure_pumps();
  return f;
}
void pump_ours(benchmark::State& state) { report_measured(state, pumps().ours_s); }
void pump_raw(benchmark::State& state) { report_measured(state, pumps().raw_s); }

std::optional<double> p99_seconds(const std::optional<e2e::EchoLatency>& e) {
  if (!e) return std::nullopt;
  return e->p99_ms / 1000;
}

void output_ours(benchmark::State& state) { report_measured(state, end_to_end().ours_output_s); }
void output_ssh(benchmark::State& state) { report_measured(state, end_to_end().ssh_output_s); }
void echo_ours(benchmark::State& state) { report_measured(state, p99_seconds(end_to_end().ours_echo)); }
void echo_ssh(benchmark::State& state) { report_measured(state, p99_seconds(end_to_end().ssh_echo)); }

void add_measured(const char* name, void (*fn)(benchmark::State&)) {
  benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}
std::string measured(const std::string& name) { return name + "/iterations:1/manual_time"; }

}  // namespace

int main(int argc, char** argv) {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  if (argc == 2 && argv[1] == wevi_bench::terminal::kTerminalHostProcessFlag)
    return wevi_bench::terminal::run_terminal_host_process();
  add_measured("pump_256MiB/ours", pump_ours);
  add_measured("pump_256MiB/raw_pty", pump_raw);
  add_measured("terminal_output/ours", output_ours);
  add_measured("terminal_output/ssh_tmux", output_ssh);
  add_measured("echo_p99/ours", echo_ours);
  add_measured("echo_p99/ssh_tmux", echo_ssh);
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  for (const char* name : {"pump_256MiB/ours", "pump_256MiB/raw_pty"})
    if (const auto ms = rec.time(measured(name)))
      std::printf("%s: %.1f MB/s (best of 3)\n", name, static_cast<double>(kBytes) / 1e6 / (*ms / 1000));
  for (const char* name : {"terminal_output/ours", "terminal_output/ssh_tmux"})
    if (const auto ms = rec.time(measured(name)))
      std::printf("%s: %.1f MB/s (best of 3)\n", name,
                  static_cast<double>(e2e::end_to_end_output_bytes()) / 1e6 / (*ms / 1000));
  if (g_end_to_end)
    for (const auto& [name, echo] : {std::pair{"ours", g_end_to_end->ours_echo}, {"ssh_tmux", g_end_to_end->ssh_echo}})
      if (echo) std::printf("echo/%s: p50 %.3f ms, p99 %.3f ms\n", name, echo->p50_ms, echo->p99_ms);
  rec.print_ratio("pump_vs_raw_pty", measured("pump_256MiB/raw_pty"), measured("pump_256MiB/ours"));
  rec.print_ratio("terminal_output_vs_ssh_tmux", measured("terminal_output/ssh_tmux"),
                  measured("terminal_output/ours"));
  rec.print_ratio("echo_p99_vs_ssh_tmux", measured("echo_p99/ssh_tmux"), measured("echo_p99/ours"));
  return 0;
}
