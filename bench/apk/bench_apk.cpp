// Package inspector speed against named peers on the same input:
//   inspect_vs_aapt    whole inspection of Debian's framework-res.apk against
//                      `aapt dump badging` on the same file (a child process)
//   sha256_vs_openssl  SHA-256 of 256 MiB in memory against OpenSSL's EVP
// Each "ratio" line is the peer's time over ours (above 1: ours is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "apk/inspect/inspect.hpp"
#include "apk/sha256/sha256.hpp"

extern char** environ;

namespace {

const char* kFrameworkRes = "/usr/share/android-framework-res/framework-res.apk";
const char* kAapt = "/usr/bin/aapt";
constexpr size_t kHashBytes = 256u << 20;

const std::vector<uint8_t>& hash_input() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> d(kHashBytes);
    std::mt19937_64 rng(42);
    for (size_t i = 0; i + 8 <= d.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(d.data() + i, &v, 8);
    }
    return d;
  }();
  return data;
}

void BM_inspect_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto p = wevi_apk::inspect_package_file(kFrameworkRes);
    if (!p) {
      state.SkipWithError(p.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(p->package_name.data());
  }
}

void BM_inspect_aapt(benchmark::State& state) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(kAapt), const_cast<char*>("dump"), const_cast<char*>("badging"),
                  const_cast<char*>(kFrameworkRes), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, kAapt, &actions, nullptr, argv, environ) != 0) {
      state.SkipWithError("cannot start aapt");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("aapt failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_sha256_ours(benchmark::State& state) {
  const auto& data = hash_input();
  for (auto _ : state) {
    wevi_apk::sha256::Sha256 h;
    h.update(data);
    auto digest = std::move(h).finalize();
    benchmark::DoNotOptimize(digest.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_sha256_openssl(benchmark::State& state) {
  const auto& data = hash_input();
  for (auto _ : state) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(md);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Keeps the mean time per iteration of each run next to the console output.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // No colour codes, so the closing ratio lines start at the line's start.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (!r.error_occurred && r.iterations > 0) seconds[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
  }
  std::map<std::string, double> seconds;
};

}  // namespace

BENCHMARK(BM_inspect_ours)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_inspect_aapt)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_sha256_ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_sha256_openssl)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  if (!std::filesystem::exists(kFrameworkRes) || !std::filesystem::exists(kAapt)) {
    std::fprintf(stderr, "bench_apk needs Debian's aapt and android-framework-res (scripts/install-deps)\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* name, const std::string& ours, const std::string& peer) {
    if (reporter.seconds.count(ours) && reporter.seconds.count(peer)) {
      std::printf("ratio %s %.3f\n", name, reporter.seconds[peer] / reporter.seconds[ours]);
    }
  };
  ratio("inspect_vs_aapt", "BM_inspect_ours", "BM_inspect_aapt");
  ratio("sha256_vs_openssl", "BM_sha256_ours", "BM_sha256_openssl");
  return 0;
}
