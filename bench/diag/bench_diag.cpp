// A burst of 100,000 distinct WARN records through the diagnostic logger
// (normalising, scrubbing, folding check, timestamp, one open/append/close per
// line, rotation and the periodic clean-up), against plain fwrite appends of
// the same finished lines to one open file.
//
// Ends with "ratio record_vs_fwrite <x>": our rate over the plain append's.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "proto/diag/clock.hpp"
#include "proto/diag/logger.hpp"
#include "support/ratio_recorder.hpp"

namespace {

using wevi_proto::diag::DiagLevel;
using wevi_proto::diag::DiagLogger;

constexpr int kBurst = 100'000;

std::filesystem::path make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wevi-bench-diag-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string message(int i) {
  return fmt::format("relay handshake with peer-{} failed: timed out after {} ms (attempt {})", i, 1500 + i % 7,
                     i % 5 + 1);
}

void BM_record_diag(benchmark::State& state) {
  const auto dir = make_temp_dir();
  DiagLogger logger;
  logger.init("wevi-remote", "0.1.8", dir);
  std::vector<std::string> messages;
  for (int i = 0; i < kBurst; ++i) messages.push_back(message(i));
  for (auto _ : state) {
    for (const auto& m : messages) logger.record(DiagLevel::Warn, "net.relay", m);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  std::filesystem::remove_all(dir);
}

void BM_fwrite_append(benchmark::State& state) {
  const auto dir = make_temp_dir();
  const auto file = dir / "plain.log";
  std::vector<std::string> lines;
  const std::string stamp = wevi_proto::diag::format_local_timestamp(std::chrono::system_clock::now());
  for (int i = 0; i < kBurst; ++i) lines.push_back(stamp + " [WARN] [net.relay] " + message(i) + "\n");
  for (auto _ : state) {
    std::FILE* out = std::fopen(file.c_str(), "a");
    if (out == nullptr) std::abort();
    for (const auto& line : lines) std::fwrite(line.data(), 1, line.size(), out);
    std::fclose(out);
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_record_diag)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_fwrite_append)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("record_vs_fwrite", "BM_fwrite_append/iterations:3", "BM_record_diag/iterations:3", 4);
  benchmark::Shutdown();
  return 0;
}
