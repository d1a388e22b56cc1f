// Extracting a hot UI bundle: a 44 MiB, 2,000-file archive (half script-like
// text, half incompressible bytes, as scripts beside images and fonts) made by
// GNU tar, unpacked into a fresh folder each time by our reader and by
// `tar -C dir -xzf` (GNU tar, inflating in a second process).
// Each "ratio" line is the peer's time over ours (above 1: ours is faster).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/ota_updater/ui_archive.hpp"
#include "support/ratio_recorder.hpp"

namespace {

namespace fs = std::filesystem;
namespace ota = wevi_zivara_app_lib::ota_updater;

constexpr int kFiles = 2000;
constexpr std::size_t kTotal = 44u << 20;

int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

struct Bundle {
  fs::path root;
  fs::path archive;
  Bundle() {
    root = fs::temp_directory_path() / ("bench_hot_ui." + std::to_string(::getpid()));
    const fs::path src = root / "src";
    std::mt19937_64 rng(88);
    const char* words[] = {"const ", "function ", "return ", "export ", "import ", "=> ",    "{ ",
                           "} ",     "(",         ")",       "value",   "state",   "render", "props",
                           "; ",     "\n",        "if ",     "else ",   "await ",  "div"};
    const std::size_t per_file = kTotal / kFiles;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file =
          src / ("assets/chunk-" + std::to_string(i % 40)) / ("f" + std::to_string(i) + (i % 2 ? ".js" : ".png"));
      fs::create_directories(file.parent_path());
      std::string body;
      body.reserve(per_file);
      while (body.size() < per_file) {
        if (i % 2) {
          body += words[rng() % std::size(words)];
        } else {
          const auto w = rng();
          body.append(reinterpret_cast<const char*>(&w), sizeof w);
        }
      }
      body.resize(per_file);
      std::ofstream(file, std::ios::binary) << body;
    }
    std::ofstream(src / "wevi-ui-entry.json") << R"({"entryJs":"assets/chunk-1/f1.js"})";
    archive = root / "bundle.tar.gz";
    if (run({"tar", "-C", src.string(), "-czf", archive.string(), "."}) != 0) std::abort();
  }
  ~Bundle() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path fresh() {
    const fs::path dir = root / ("x" + std::to_string(next++));
    return dir;
  }
  void drop(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  int next = 0;
};

Bundle& bundle() {
  static Bundle b;
  return b;
}

void BM_extract_ours(benchmark::State& state) {
  auto& b = bundle();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = b.fresh();
    state.ResumeTiming();
    const auto got = ota::extract_safe_ui_tar_gz_file(b.archive, dir);
    if (!got || *got != kFiles + 1) state.SkipWithError(got ? "wrong file count" : got.error().c_str());
    state.PauseTiming();
    b.drop(dir);
    state.ResumeTiming();
  }
}

void BM_extract_gnu_tar(benchmark::State& state) {
  auto& b = bundle();
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = b.fresh();
    fs::create_directories(dir);
    state.ResumeTiming();
    if (run({"tar", "-C", dir.string(), "-xzf", b.archive.string()}) != 0) state.SkipWithError("tar failed");
    state.PauseTiming();
    b.drop(dir);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_extract_ours)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_extract_gnu_tar)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  (void)bundle();
  wevi_bench::RatioRecorder reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("extract_vs_gnu_tar", "BM_extract_gnu_tar/min_time:3.000/real_time",
                       "BM_extract_ours/min_time:3.000/real_time");
  benchmark::Shutdown();
}
