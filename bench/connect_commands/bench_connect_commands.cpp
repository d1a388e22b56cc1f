// connect_zivara_host through the real dispatcher against our host (the host
// fixture as a child on 127.0.0.1, its PIN given each time; after the first
// connect the host knows this controller's key) and a disconnect, 200 times in
// sequence, against 200 sequential key logins `ssh -o BatchMode=yes
// <user>@127.0.0.1 true` to a throw-away sshd. Total wall time of each:
// "ratio connect_vs_sshd_login <x>" (ssh's time over ours).
#include <chrono>
#include <cstdio>
#include <numeric>
#include <optional>

#include "support/connect_fixture.hpp"
#include "support/sshd.hpp"
#include "zivara/rt/allocator.hpp"

namespace {

constexpr int kRuns = 200;

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::optional<double> ours_total_ms() {
  wevi_test::ConnectStage stage;
  if (!stage.open()) return std::nullopt;
  wevi_test::ChildHost* host = stage.start_host();
  if (!host) {
    std::fprintf(stderr, "%s\n", stage.failures().c_str());
    return std::nullopt;
  }
  const nlohmann::json args{{"addr", host->address()}, {"securityPin", wevi_test::kFixturePin}, {"remember", false}};
  double total = 0;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto answer = stage.call("connect_zivara_host", args);
    if (answer.kind != wevi_zivara_app_lib::ipc::Answer::Kind::Json) {
      std::fprintf(stderr, "connect %d: %s\n", i, answer.text.c_str());
      return std::nullopt;
    }
    auto client = stage.state().clients->find(host->host_id);
    if (!client || !*client) return std::nullopt;
    (*client)->disconnect();
    stage.state().clients->remove(host->host_id);
    total += ms_since(t0);
  }
  return total;
}

}  // namespace

int main() {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  const auto ours = ours_total_ms();
  if (ours) std::printf("connect_disconnect/ours: %.0f ms for %d (%.2f ms each)\n", *ours, kRuns, *ours / kRuns);
  const auto ssh = wevi_bench::ssh_login_times_ms(kRuns);
  std::optional<double> ssh_total;
  if (ssh) ssh_total = std::accumulate(ssh->begin(), ssh->end(), 0.0);
  if (ssh_total)
    std::printf("connect_disconnect/sshd_login: %.0f ms for %d (%.1f ms each)\n", *ssh_total, kRuns,
                *ssh_total / kRuns);
  else
    std::printf("connect_disconnect/sshd_login: no sshd on loopback, left out\n");
  if (ours && ssh_total) std::printf("ratio connect_vs_sshd_login %.1f\n", *ssh_total / *ours);
  return ours ? 0 : 1;
}
