// The self-update's two heavy steps, each against the command-line tools that do the same:
// - the verified download of a 64 MiB artifact from the test cloud (127.0.0.1, four range
//   requests, SHA-256 checked, renamed into place) against `curl -s -o f URL && sha256sum f`;
// - the core patch of a 100 MiB program (real machine code; gunzip into a staging file, checks, fsync, rename)
//   against `gzip -dc patch > f && sync f`, and against `cp` of the unpacked bytes and a sync.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/ota_updater/core_patch.hpp"
#include "app/ota_updater/download.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/random_file.hpp"
#include "support/ratio_recorder.hpp"
#include "support/temp_files.hpp"

namespace {

namespace ota = wevi_zivara_app_lib::ota_updater;
namespace fs = std::filesystem;

constexpr std::uint64_t kArtifactBytes = 64ull << 20;
constexpr std::uint64_t kProgramBytes = 100ull << 20;
constexpr const char* kLlvmLibrary = "/usr/lib/x86_64-linux-gnu/libLLVM.so.19.1";

std::string sha256_file(const fs::path& p) { return ota::compute_file_sha256_streaming(p).value().first; }

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

struct Setup {
  wevi_test::TempDir dir;
  wevi_test::CloudFixture cloud;
  fs::path artifact = dir / "artifact.bin";
  std::string digest;
  std::string url;
  fs::path program = dir / "program";  // the unpacked new program
  fs::path patch = dir / "patch.gz";
  bool ok = false;

  Setup() {
    if (!cloud.started() || !cloud.script({{"cmd", "log"}, {"requests", false}})) return;
    wevi_bench::write_random_file(artifact, kArtifactBytes);
    digest = sha256_file(artifact);
    cloud.script({{"cmd", "file"}, {"path", "/files/a.bin"}, {"source", artifact.string()}});
    url = cloud.base_url() + "/files/a.bin";
    write_program();
    ok = shell("gzip -c -6 " + quoted(program) + " > " + quoted(patch)) == 0;
  }

  // Real machine code: the first 100 MiB of clang's LLVM library (an ELF file, as large
  // as a program). Without it, a synthetic mix: the ELF magic, then blocks of code-like
  // bytes (a few distinct values) and of random data.
  void write_program() {
    {
      std::ifstream llvm(kLlvmLibrary, std::ios::binary);
      std::vector<char> bytes(kProgramBytes);
      if (llvm.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        std::ofstream(program, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return;
      }
    }
    std::mt19937_64 rng(7);
    std::vector<std::uint8_t> block(1 << 16);
    std::ofstream out(program, std::ios::binary);
    for (std::uint64_t done = 0; done < kProgramBytes; done += block.size()) {
      const bool random = (done / block.size()) % 4 == 3;
      for (auto& b : block) b = static_cast<std::uint8_t>(random ? rng() : (rng() % 16) * 3);
      if (done == 0) block[0] = 0x7F, block[1] = 'E', block[2] = 'L', block[3] = 'F';
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    }
  }
};

Setup& setup() {
  static Setup* s = new Setup;
  return *s;
}

void download_ours(benchmark::State& state) {
  auto& s = setup();
  ota::OtaDownloadSettings settings;
  settings.allow_loopback_http = true;
  const fs::path dest = s.dir / "updates" / "a.bin";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
    const auto r =
        ota::download_verified_ota_artifact_blocking(s.url, s.digest, dest, kArtifactBytes, nullptr, settings);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
}

void download_curl_sha256sum(benchmark::State& state) {
  auto& s = setup();
  const fs::path f = s.dir / "curl.bin";
  const std::string cmd = "curl -s -o " + quoted(f) + " '" + s.url + "' && sha256sum " + quoted(f) + " > /dev/null";
  for (auto _ : state) {
    if (shell(cmd) != 0) {
      state.SkipWithError("curl or sha256sum failed");
      break;
    }
  }
}

void apply_ours(benchmark::State& state) {
  auto& s = setup();
  const fs::path opt = s.dir / "opt";
  fs::create_directories(opt);
  const fs::path target = opt / "wevi-remote";
  const fs::path patch = s.dir / "patch-copy.gz";
  ota::CorePatchOptions options;
  options.target = target;
  options.start_program = [](const fs::path&) {};
  for (auto _ : state) {
    state.PauseTiming();
    fs::copy_file(s.patch, patch, fs::copy_options::overwrite_existing);
    state.ResumeTiming();
    const auto r = ota::apply_linux_core_patch_in_place(nullptr, s.dir / "data", patch, "0.1.9", options);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
}

void apply_gzip_sync(benchmark::State& state) {
  auto& s = setup();
  const fs::path f = s.dir / "gunzipped";
  const std::string cmd = "gzip -dc " + quoted(s.patch) + " > " + quoted(f) + " && sync " + quoted(f);
  for (auto _ : state)
    if (shell(cmd) != 0) {
      state.SkipWithError("gzip or sync failed");
      break;
    }
}

void apply_cp_fsync(benchmark::State& state) {
  auto& s = setup();
  const fs::path f = s.dir / "copied";
  const std::string cmd = "cp " + quoted(s.program) + " " + quoted(f) + " && sync " + quoted(f);
  for (auto _ : state)
    if (shell(cmd) != 0) {
      state.SkipWithError("cp or sync failed");
      break;
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (!setup().ok) {
    std::fprintf(stderr, "the cloud fixture or the test files could not be set up\n");
    return 1;
  }
  std::printf("artifact %llu bytes; program %llu bytes, patch %llu bytes\n",
              static_cast<unsigned long long>(kArtifactBytes), static_cast<unsigned long long>(kProgramBytes),
              static_cast<unsigned long long>(fs::file_size(setup().patch)));
  for (const auto& [name, fn] : std::vector<std::pair<const char*, void (*)(benchmark::State&)>>{
           {"download/ours", download_ours},
           {"download/curl_sha256sum", download_curl_sha256sum},
           {"apply/ours", apply_ours},
           {"apply/gzip_sync", apply_gzip_sync},
           {"apply/cp_fsync", apply_cp_fsync}})
    benchmark::RegisterBenchmark(name, fn)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(6);
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("download_vs_curl_sha256sum", "download/curl_sha256sum/iterations:6/real_time",
                  "download/ours/iterations:6/real_time");
  rec.print_ratio("apply_vs_gzip_sync", "apply/gzip_sync/iterations:6/real_time", "apply/ours/iterations:6/real_time");
  rec.print_ratio("apply_vs_cp_fsync", "apply/cp_fsync/iterations:6/real_time", "apply/ours/iterations:6/real_time");
  return 0;
}
