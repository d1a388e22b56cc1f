// The bounded command runner against popen(3) on the same short command, /usr/bin/printf ok:
// popen goes through /bin/sh and reads with stdio; the runner spawns the program directly and
// waits with poll() on its pipe and process descriptor.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/desktop_host/runner.hpp"
#include "support/ratio_recorder.hpp"

namespace {

using namespace wevi_zivara_app_lib::desktop_host::platform;

void BM_popen(benchmark::State& state) {
  for (auto _ : state) {
    FILE* f = ::popen("/usr/bin/printf ok", "r");
    if (f == nullptr) {
      state.SkipWithError("popen failed");
      return;
    }
    char buf[16];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    if (::pclose(f) != 0 || n != 2) {
      state.SkipWithError("printf failed");
      return;
    }
  }
}
BENCHMARK(BM_popen)->UseRealTime();

void BM_runner(benchmark::State& state) {
  HostEnv env;
  env.variables = {"PATH=/usr/bin:/bin"};
  const std::vector<std::string> args{"ok"};
  for (auto _ : state) {
    const auto out = run_command_stdout_bounded(env, "/usr/bin/printf", args, std::chrono::seconds(10), 4096);
    if (out != "ok") {
      state.SkipWithError("runner failed");
      return;
    }
  }
}
BENCHMARK(BM_runner)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("runner_vs_popen", "BM_popen/real_time", "BM_runner/real_time");
  return 0;
}
