// Breadcrumbs of 150-character warning lines through record_crash_breadcrumb
// (trimming, scrubbing, the queue of 20, the marker's JSON and its one
// positioned write), against a bare pwrite of the same marker bytes (the 20
// newest lines, padded as ours are) to an open file in the same folder.
//
// Ends with "ratio breadcrumb_vs_pwrite <x>": the bare write's time over ours.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "proto/crash/hooks.hpp"
#include "proto/crash/records.hpp"
#include "support/ratio_recorder.hpp"

namespace {

namespace crash = wevi_proto::crash;

constexpr int kLines = 1000;

std::filesystem::path& data_dir() {
  static std::filesystem::path dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "wevi-bench-crash-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return dir;
}

// "[WARN] [net.relay] ..." as the diagnostic log hands it over: 150 characters.
std::vector<std::string> warning_lines() {
  std::vector<std::string> out;
  for (int i = 0; i < kLines; ++i) {
    std::string line =
        fmt::format("[WARN] [net.relay] relay handshake with peer-{} failed after {} ms (attempt {}): ", i,
                    1500 + i % 7, i % 5 + 1);
    while (line.size() < 150) line += "connection reset by peer; ";
    line.resize(150);
    out.push_back(std::move(line));
  }
  return out;
}

void BM_record_crash_breadcrumb(benchmark::State& state) {
  static const std::filesystem::path folder = crash::init_in_process_crash_hooks("wevi-remote", "0.1.8", data_dir());
  const auto lines = warning_lines();
  std::size_t i = 0;
  for (auto _ : state) crash::record_crash_breadcrumb(lines[i++ % lines.size()]);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_pwrite_marker(benchmark::State& state) {
  const auto folder = crash::crash_guard_folder(data_dir());
  // What our breadcrumbs leave in the marker: the bytes of each write.
  const auto bytes = crash::read_file_bytes(crash::marker_path(folder, static_cast<std::uint32_t>(::getpid())));
  if (!bytes || bytes->size() < 1000) {
    state.SkipWithError("no marker: the breadcrumb run did not happen first");
    return;
  }
  const int fd = ::open((folder / "plain.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(::pwrite(fd, bytes->data(), bytes->size(), 0));
  ::close(fd);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

BENCHMARK(BM_record_crash_breadcrumb)->MinTime(1.0);
BENCHMARK(BM_pwrite_marker)->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("breadcrumb_vs_pwrite", "BM_pwrite_marker/min_time:1.000",
                  "BM_record_crash_breadcrumb/min_time:1.000");
  benchmark::Shutdown();
  std::filesystem::remove_all(data_dir());
  return 0;
}
