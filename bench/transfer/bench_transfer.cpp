// File transfers of the controller client against `scp`: 256 MiB of random
// bytes between our controller and our host on 127.0.0.1 (the host tests'
// fake backend; a temporary directory as the target's files), each run with
// its own connect (key exchange, hello, welcome) and disconnect, against
// OpenSSH `scp` (SFTP) of the same file to and from a throw-away sshd, its
// login included. Median of 3 runs each; every copy's SHA-256 is checked
// outside the timed part.
//   "ratio upload_vs_scp <x>", "ratio download_vs_scp <x>": scp's time over
//   ours (x > 1: ours is faster).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "apk/sha256/sha256.hpp"
#include "support/bench_host.hpp"
#include "support/random_file.hpp"
#include "support/sshd.hpp"
#include "support/temp_files.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/server/listener.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"

namespace {

namespace cl = wevi_zivara::client;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
constexpr std::uint64_t kBytes = 256ull << 20;
constexpr int kRuns = 3;
constexpr const char* kTarget = "primary";

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}
double secs_since(SteadyClock::time_point t0) { return std::chrono::duration<double>(SteadyClock::now() - t0).count(); }
std::string digest(const fs::path& p) { return wevi_apk::sha256::sha256_file_hex(p).value_or("unreadable"); }

struct Host : wevi_bench::BenchHost {
  Host() : BenchHost("bench-transfer-host", {wevi_bench::online_desktop(kTarget)}) {
    fs::create_directories(backend->files_dir());
  }
};

class Controller {
 public:
  explicit Controller(const Host& host) : host_(host) {}

  // One connect, one upload of `src`, one disconnect; false on a failure or a dedup hit.
  bool upload(const fs::path& src) {
    return run([](Controller& self, std::string path) -> asio::awaitable<bool> {
      auto connecting = self.connect();
      auto c = co_await std::move(connecting);
      if (!c) co_return false;
      auto op = (*c)->upload_and_push_file_to(kTarget, std::move(path), std::nullopt);
      auto r = co_await std::move(op);
      (*c)->disconnect();
      if (!r) std::fprintf(stderr, "upload: %s\n", r.error().c_str());
      co_return r && !r->second;
    }(*this, src.string()));
  }
  // One connect, one download of the host's `name` into `dir`, one disconnect.
  bool download(const std::string& name, const fs::path& dir) {
    return run([](Controller& self, std::string remote, std::string into) -> asio::awaitable<bool> {
      auto connecting = self.connect();
      auto c = co_await std::move(connecting);
      if (!c) co_return false;
      auto op = (*c)->download_zivara_file_to_dir(kTarget, std::move(remote), std::move(into));
      auto r = co_await std::move(op);
      (*c)->disconnect();
      if (!r) std::fprintf(stderr, "download: %s\n", r.error().c_str());
      co_return r.has_value();
    }(*this, name, dir.string()));
  }

 private:
  asio::awaitable<cl::ClientResult> connect() {
    cl::ConnectArgs a;
    a.address = "127.0.0.1:" + std::to_string(host_.port);
    a.client_name = "bench";
    a.client_platform = "linux";
    a.security_pin = *host_.backend->pin;
    auto op = cl::connect_with_account(std::move(a), cl::ConnectContext{});
    auto r = co_await std::move(op);
    if (!r) std::fprintf(stderr, "connect: %s\n", r.error().c_str());
    co_return r;
  }
  bool run(asio::awaitable<bool> op) {
    return asio::co_spawn(asio::make_strand(rt_.executor()), std::move(op), asio::use_future).get();
  }
  const Host& host_;
  wevi_zivara::rt::Runtime rt_{2};
};

struct Figures {
  std::optional<double> upload, download;  // median seconds
};

Figures ours(Host& host, const fs::path& src, const fs::path& work) {
  Controller ctl(host);
  Figures f;
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    wevi_bench::mark_run(src, static_cast<std::uint64_t>(i) + 1);
    const auto t0 = SteadyClock::now();
    if (!ctl.upload(src)) return f;
    runs.push_back(secs_since(t0));
  }
  if (digest(host.backend->pushed_dir() / src.filename()) != digest(src)) {
    std::fprintf(stderr, "upload: the host's copy differs\n");
    return f;
  }
  f.upload = median(runs);

  fs::copy_file(src, host.backend->files_dir() / "big.bin", fs::copy_options::overwrite_existing);
  const fs::path into = work / "down";
  runs.clear();
  for (int i = 0; i < kRuns; ++i) {
    fs::remove_all(into);
    const auto t0 = SteadyClock::now();
    if (!ctl.download("big.bin", into)) return f;
    runs.push_back(secs_since(t0));
  }
  if (digest(into / "big.bin") != digest(src)) {
    std::fprintf(stderr, "download: the local copy differs\n");
    return f;
  }
  f.download = median(runs);
  return f;
}

Figures scp(const fs::path& src, const fs::path& work) {
  Figures f;
  wevi_bench::ThrowawaySshd sshd;
  if (!sshd.ready()) return f;
  const fs::path there = work / "scp-there.bin", back = work / "scp-back.bin";
  std::vector<double> runs;
  for (int i = 0; i < kRuns; ++i) {
    fs::remove(there);
    const auto t0 = SteadyClock::now();
    if (!wevi_bench::run_and_wait(sshd.scp(src.string(), sshd.remote(there.string())))) return f;
    runs.push_back(secs_since(t0));
  }
  if (digest(there) != digest(src)) return f;
  f.upload = median(runs);
  runs.clear();
  for (int i = 0; i < kRuns; ++i) {
    fs::remove(back);
    const auto t0 = SteadyClock::now();
    if (!wevi_bench::run_and_wait(sshd.scp(sshd.remote(there.string()), back.string()))) return f;
    runs.push_back(secs_since(t0));
  }
  if (digest(back) != digest(src)) return f;
  f.download = median(runs);
  return f;
}

void print(const char* what, const char* who, const std::optional<double>& secs) {
  if (secs)
    std::printf("%s/%s: %.2f s = %.0f MiB/s (median of %d)\n", what, who, *secs,
                static_cast<double>(kBytes >> 20) / *secs, kRuns);
  else
    std::printf("%s/%s: did not run\n", what, who);
}

}  // namespace

int main() {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  wevi_test::TempDir data, work;
  wevi_zivara::e2ee::init_global_pinned_hosts(data.path());
  const fs::path src = work.path() / "src.bin";
  wevi_bench::write_random_file(src, kBytes);

  Host host;
  const Figures o = ours(host, src, work.path());
  const Figures s = scp(src, work.path());
  print("upload", "ours", o.upload);
  print("upload", "scp", s.upload);
  print("download", "ours", o.download);
  print("download", "scp", s.download);
  if (o.upload && s.upload) std::printf("ratio upload_vs_scp %.2f\n", *s.upload / *o.upload);
  if (o.download && s.download) std::printf("ratio download_vs_scp %.2f\n", *s.download / *o.download);
  return o.upload && o.download ? 0 : 1;
}
