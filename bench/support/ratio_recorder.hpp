// Console output of the runs plus the time per iteration of each, by name,
// for the closing "ratio <name> <x>" lines.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace wevi_bench {

class RatioRecorder : public benchmark::ConsoleReporter {
 public:
  // No colour codes, so that the closing ratio lines start at the line's start.
  RatioRecorder() : ConsoleReporter(OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) seconds_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }

  // "ratio <name> <peer's time over ours>" when both ran; above 1, ours is faster.
  void print_ratio(const char* name, const char* peer, const char* ours) const {
    const auto p = seconds_.find(peer);
    const auto o = seconds_.find(ours);
    if (p != seconds_.end() && o != seconds_.end()) std::printf("ratio %s %.2f\n", name, p->second / o->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace wevi_bench
