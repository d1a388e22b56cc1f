// The MCP tools against named peers; each comparison in a file of its own.
#include <cstdio>

#include <benchmark/benchmark.h>

#include "exec_vs_ssh.hpp"
#include "snapshot_vs_ffmpeg.hpp"
#include "support/ratio_recorder.hpp"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  wevi_bench::ExecVsSshMaster exec;
  exec.register_benchmarks();
  benchmark::RunSpecifiedBenchmarks(&rec);
  exec.print_ratio(rec);
  benchmark::Shutdown();
  if (const auto ratio = wevi_bench::snapshot_vs_ffmpeg_x11grab({WEVI_REMOTE_PATH, HOST_FIXTURE_PATH}))
    std::printf("ratio snapshot_vs_ffmpeg_x11grab %.2f\n", *ratio);
  return 0;
}
