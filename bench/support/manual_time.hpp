#pragma once
// Figures measured before the benchmark runs, reported as one manual-time
// iteration each (none: the run failed or its peer did not start).
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

namespace wevi_bench {

inline void report_manual_time(benchmark::State& state, std::optional<double> seconds) {
  for (auto _ : state) {
    if (!seconds) {
      state.SkipWithError("a run failed or a peer did not start");
      break;
    }
    state.SetIterationTime(*seconds);
  }
}

// The name Google Benchmark gives such a run of `bm`.
inline std::string manual_time_run_name(const char* bm) { return std::string(bm) + "/iterations:1/manual_time"; }

}  // namespace wevi_bench
