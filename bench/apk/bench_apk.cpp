// Package inspector speed against named peers on the same input:
//   inspect_vs_aapt    whole inspection of Debian's framework-res.apk against
//                      `aapt dump badging` on the same file (a child process)
//   inspect_vs_aapt_and_sha256sum
//                      the same against what a user runs to learn the same
//                      facts: `aapt dump badging`, then `sha256sum` of the file
//   inspect_vs_hash_alone
//                      our SHA-256 of the file alone against the whole
//                      inspection (near 1: inspection costs little beyond
//                      the hash it must make)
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
const char* kSha256sum = "/usr/bin/sha256sum";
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

// Runs a command with its output thrown away; false unless it exits with 0.
bool run_quietly(std::vector<const char*> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  args.push_back(nullptr);
  pid_t pid;
  const bool started =
      posix_spawn(&pid, args[0], &actions, nullptr, const_cast<char* const*>(args.data()), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!started) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_inspect_aapt(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_quietly({kAapt, "dump", "badging", kFrameworkRes})) {
      state.SkipWithError("aapt failed");
      break;
    }
  }
}

void BM_aapt_and_sha256sum(benchmark::State& state) {
  for (auto _ : state) {
    if (!run_quietly({kAapt, "dump", "badging", kFrameworkRes}) || !run_quietly({kSha256sum, kFrameworkRes})) {
      state.SkipWithError("aapt or sha256sum failed");
      break;
    }
  }
}

void BM_hash_alone(benchmark::State& state) {
  for (auto _ : state) {
    auto digest = wevi_apk::sha256::sha256_file_hex(kFrameworkRes);
    if (!digest) {
      state.SkipWithError("cannot hash the file");
      break;
    }
    benchmark::DoNotOptimize(digest->data());
  }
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
BENCHMARK(BM_aapt_and_sha256sum)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_hash_alone)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_sha256_ours)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_sha256_openssl)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv) {
  if (!std::filesystem::exists(kFrameworkRes) || !std::filesystem::exists(kAapt) ||
      !std::filesystem::exists(kSha256sum)) {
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
  ratio("inspect_vs_aapt_and_sha256sum", "BM_inspect_ours", "BM_aapt_and_sha256sum");
  ratio("inspect_vs_hash_alone", "BM_inspect_ours", "BM_hash_alone");
  ratio("sha256_vs_openssl", "BM_sha256_ours", "BM_sha256_openssl");
  return 0;
}
