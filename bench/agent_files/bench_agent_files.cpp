// The file operations against the system's own tools on the same data:
// listing a folder of 100,000 files against `LC_ALL=C ls -lan`, and storing a
// 256 MiB upload with its flush against `cp` followed by `sync FILE`.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/agent_files/file_ops.hpp"
#include "support/ratio_recorder.hpp"

namespace {

namespace ah = wevi_zivara_app_lib::agent_host;
namespace fs = std::filesystem;

// A private folder in the system's temporary folder, removed at the end.
struct Scratch {
  fs::path dir;
  Scratch() {
    // mkdtemp replaces the six X in place and creates the folder, so the pattern has to be a
    // writable string, and only after the call does it hold the real path.
    std::string pattern = (fs::temp_directory_path() / "wevi-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
  }
  ~Scratch() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  const fs::path& path() const { return dir; }
};

void touch(const fs::path& p) {
  if (std::FILE* f = std::fopen(p.c_str(), "wb")) {
    std::fputc('x', f);
    std::fclose(f);
  }
}

struct Setup {
  // Members are built in this order, and the paths below derive from tmp, so it must stay first.
  // Being first it is also destroyed last, taking every file made here with it.
  Scratch tmp;
  fs::path home = tmp.path() / "home";
  fs::path big = home / "big";
  fs::path staged = tmp.path() / "staged.bin";
  ah::HostEnv env;
  Setup() {
    fs::create_directories(big);
    fs::create_directories(tmp.path() / "data" / "staging");
    for (int i = 0; i < 100'000; ++i) touch(big / ("file-" + std::to_string(i)));
    std::string mib(1 << 20, 'z');
    std::FILE* f = std::fopen(staged.c_str(), "wb");
    // 256 writes of the 1 MiB buffer (1 << 20 bytes) give 268,435,456 bytes.
    for (int i = 0; i < 256; ++i) std::fwrite(mib.data(), 1, mib.size(), f);
    std::fclose(f);
    env.set("HOME", home.native());
  }
  ah::FileSandbox box() {
    return ah::FileSandbox{"user_home", "linux", tmp.path() / "data", tmp.path() / "data" / "staging", env};
  }
};

Setup& setup() {
  // Built on the first call and shared by all four benchmarks. Each one calls setup() before its
  // timed loop, so creating the files is never measured.
  static Setup s;
  return s;
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

void BM_ls(benchmark::State& state) {
  const std::string cmd = "LC_ALL=C ls -lan '" + setup().big.native() + "' > /dev/null";
  for (auto _ : state)
    if (run(cmd) != 0) state.SkipWithError("ls failed");
}
// Wall time is needed because the work happens in a child process, whose CPU time is not this
// process's.
BENCHMARK(BM_ls)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_list(benchmark::State& state) {
  auto box = setup().box();
  for (auto _ : state) {
    auto l = ah::list_zivara_files(box, "big");
    // The count must match the loop in Setup exactly; a partial listing would make the comparison
    // meaningless.
    if (!l || l->entries.size() != 100'000) state.SkipWithError("listing failed");
  }
}
BENCHMARK(BM_list)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_cp_sync(benchmark::State& state) {
  const fs::path dest = setup().home / "cp.bin";
  const std::string cmd =
      "cp '" + setup().staged.native() + "' '" + dest.native() + "' && sync '" + dest.native() + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dest);  // both sides write a new file
    state.ResumeTiming();
    if (run(cmd) != 0) state.SkipWithError("cp failed");
  }
}
BENCHMARK(BM_cp_sync)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_push(benchmark::State& state) {
  auto box = setup().box();
  for (auto _ : state) {
    state.PauseTiming();
    // On the first round there is nothing to remove, and fs::remove then just returns false.
    fs::remove(setup().home / "pushed/push.bin");
    state.ResumeTiming();
    if (!ah::push_staged_file_to(box, setup().staged, "push.bin", "pushed")) state.SkipWithError("push failed");
  }
}
BENCHMARK(BM_push)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  // These names carry the iteration count and the real-time suffix that the registrations produce.
  // Changing Iterations(5) or dropping UseRealTime means changing them here too.
  rec.print_ratio("list_100k_vs_ls", "BM_ls/iterations:5/real_time", "BM_list/iterations:5/real_time");
  rec.print_ratio("push_256m_vs_cp_sync", "BM_cp_sync/iterations:3/real_time", "BM_push/iterations:3/real_time");
  return 0;
}
