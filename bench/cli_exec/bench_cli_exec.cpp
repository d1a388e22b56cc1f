// `wevi-remote zivara exec --host <id> -- true`, the whole process timed from spawn to
// its exit, against `ssh ... true` to a throw-away sshd on 127.0.0.1:
//  (a) in process: the command connects to our host (the host fixture as a child
//      process), runs `true` and closes, against a fresh `ssh -o BatchMode=yes` login;
//  (b) through the endpoint fixture, which holds the session, against `ssh` over an
//      open master connection.
// The two sides alternate run by run so that both meet the same load; warm-up runs are
// left out; medians. Prints "ratio cli_exec_vs_ssh_true <x>" and
// "ratio cli_exec_gateway_vs_ssh_mux <x>", and beside them the number of shared objects
// the command maps, in process and through the gateway.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/cli_stage.hpp"
#include "support/mapped_objects.hpp"
#include "support/sshd.hpp"
#include "support/temp_files.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Plan {
  const char* name;
  int warm_ups, runs;
};
constexpr Plan kLogin{"cli_exec_vs_ssh_true", 3, 41};
constexpr Plan kGateway{"cli_exec_gateway_vs_ssh_mux", 10, 201};

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
double quantile(std::vector<double> v, double q) {
  std::ranges::sort(v);
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// The command line on a data directory of its own that bookmarks our host with its PIN.
// The command line of `wevi_bench::CliStage`, running `exec -- true`.
class OurCommandLine : public wevi_bench::CliStage {
 public:
  explicit OurCommandLine(const std::filesystem::path& root) : CliStage(root, HOST_FIXTURE_PATH, WEVI_REMOTE_PATH) {}
  bool exec_true() { return run({"exec", "--host", host().host_id, "--", "true"}); }
  // The shared objects `exec -- true` maps.
  std::size_t exec_true_objects() const {
    return wevi_test::run_mapping_objects({WEVI_REMOTE_PATH, "zivara", "exec", "--host", host().host_id, "--", "true"},
                                          vars())
        .objects.size();
  }
  const std::string& host_id() const { return host().host_id; }
};

struct Medians {
  double ours, peer, ours_p90, peer_p90;
};

// Milliseconds of one run to its end; none when it failed.
std::optional<double> timed(const std::function<bool()>& once) {
  const auto t0 = Clock::now();
  if (!once()) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Both sides alternating, warm-ups first; none when a run failed.
std::optional<Medians> alternate(const Plan& plan, const std::function<bool()>& ours,
                                 const std::function<bool()>& peer) {
  std::vector<double> ours_ms, peer_ms;
  for (int i = 0; i < plan.warm_ups + plan.runs; ++i) {
    const auto a = timed(ours);
    const auto b = timed(peer);
    if (!a || !b) return std::nullopt;
    if (i < plan.warm_ups) continue;
    ours_ms.push_back(*a);
    peer_ms.push_back(*b);
  }
  return Medians{median(ours_ms), median(peer_ms), quantile(ours_ms, 0.9), quantile(peer_ms, 0.9)};
}

std::optional<std::string> report(const Plan& plan, const char* ours, const char* peer,
                                  const std::optional<Medians>& m) {
  if (!m) {
    std::printf("%s: a run failed or a peer did not start, left out\n", plan.name);
    return std::nullopt;
  }
  std::printf("%s: %s %.3f ms (p90 %.3f), %s %.3f ms (p90 %.3f); medians of %d runs after %d warm-ups\n", plan.name,
              ours, m->ours, m->ours_p90, peer, m->peer, m->peer_p90, plan.runs, plan.warm_ups);
  char line[128];
  std::snprintf(line, sizeof line, "ratio %s %.2f", plan.name, m->peer / m->ours);
  return line;
}

}  // namespace

int main() {
  wevi_test::TempDir root;
  OurCommandLine cli(root.path());
  wevi_bench::ThrowawaySshd sshd;
  if (!cli.ready() || !sshd.ready()) {
    std::printf("our host or the sshd did not start\n");
    return 1;
  }
  std::vector<std::string> ratios;

  auto login = sshd.client({});
  login.push_back("true");
  const auto a = alternate(kLogin, [&] { return cli.exec_true(); }, [&] { return wevi_bench::run_and_wait(login); });
  if (auto line = report(kLogin, "wevi-remote zivara exec (in process)", "ssh login", a)) ratios.push_back(*line);
  std::printf("shared objects wevi-remote zivara exec (in process): %zu\n", cli.exec_true_objects());

  std::optional<Medians> b;
  wevi_bench::SshMaster master(sshd, root.path() / "ssh-control");
  if (master.ready() && cli.start_gateway(MCP_ENDPOINT_FIXTURE_PATH) && cli.run({"connect", cli.host_id()})) {
    auto mux = master.client();
    mux.push_back("true");
    b = alternate(kGateway, [&] { return cli.exec_true(); }, [&] { return wevi_bench::run_and_wait(mux); });
    std::printf("shared objects wevi-remote zivara exec (gateway): %zu\n", cli.exec_true_objects());
  }
  if (auto line = report(kGateway, "wevi-remote zivara exec (gateway)", "ssh over a master", b))
    ratios.push_back(*line);

  for (const auto& line : ratios) std::printf("%s\n", line.c_str());
  return a && b ? 0 : 1;
}
