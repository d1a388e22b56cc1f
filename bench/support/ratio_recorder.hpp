// Console output of the runs plus the time per iteration of each, by name,
// for the closing "ratio <name> <x>" lines.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wevi_bench {

// Reports a figure measured beforehand as the run's manual time (seconds);
// without one, the run is skipped with an error.
inline void report_measured(benchmark::State& state, std::optional<double> seconds) {
  for (auto _ : state) {
    if (!seconds) {
      state.SkipWithError("no figure: a run failed");
      break;
    }
    state.SetIterationTime(*seconds);
  }
}

class RatioRecorder : public benchmark::ConsoleReporter {
 public:
  // No colour codes, so that the closing ratio lines start at the line's start.
  RatioRecorder() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // The time per iteration of a run, in the run's time unit, when it ran.
  std::optional<double> time(const std::string& name) const {
    const auto it = seconds_.find(name);
    if (it == seconds_.end()) return std::nullopt;
    return it->second;
  }

  // The peer's time over ours, when both ran; above 1, ours is faster.
  std::optional<double> ratio(const std::string& peer, const std::string& ours) const {
    const auto p = seconds_.find(peer);
    const auto o = seconds_.find(ours);
    if (p == seconds_.end() || o == seconds_.end() || o->second <= 0) return std::nullopt;
    return p->second / o->second;
  }

  // "ratio <name> <x>" with x = ratio(peer, ours) to `decimals` places, when both ran.
  void print_ratio(const char* name, const std::string& peer, const std::string& ours, int decimals = 2) const {
    if (const auto x = ratio(peer, ours)) std::printf("ratio %s %.*f\n", name, decimals, *x);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace wevi_bench
