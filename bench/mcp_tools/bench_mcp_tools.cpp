// The MCP tools against named peers; each comparison is a class of its own file.
#include <benchmark/benchmark.h>

#include "exec_vs_ssh.hpp"
#include "support/ratio_recorder.hpp"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  wevi_bench::ExecVsSshMaster exec;
  exec.register_benchmarks();
  benchmark::RunSpecifiedBenchmarks(&rec);
  exec.print_ratio(rec);
  benchmark::Shutdown();
  return 0;
}
