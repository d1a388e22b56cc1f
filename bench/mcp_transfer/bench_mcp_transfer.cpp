// A 64 MiB push and pull of random bytes through `wevi-remote --mcp` (`wevi_fs_upload`,
// `wevi_fs_download`) driven by the MCP SDK's client over stdio, with an open session
// to our host (the host fixture as a child process on 127.0.0.1), against OpenSSH `scp`
// (SFTP) over an open master connection (ControlMaster) to a throw-away sshd. The
// rounds alternate between the two (mcp_transfer.js), so both meet the same load; each
// copy's SHA-256 is checked outside the timed part. Best of 5 each.
//   "ratio mcp_push_vs_scp_master <x>", "ratio mcp_pull_vs_scp_master <x>"
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/host_fixture/child_host.hpp"
#include "support/random_file.hpp"
#include "support/run_program.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd.hpp"
#include "support/temp_files.hpp"
#include "zivara/vault_stores/bookmarks.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
constexpr std::uint64_t kBytes = 64ull << 20;
constexpr int kRounds = 5;

struct Runs {
  std::vector<double> mcp_push, scp_push, mcp_pull, scp_pull;
};

std::optional<Runs> measure(const fs::path& root) {
  const fs::path modules = fs::path(WEVI_NPM_PEERS_DIR) / "node_modules";
  if (!fs::exists(modules / "@modelcontextprotocol" / "sdk")) {
    std::fprintf(stderr, "no MCP SDK: run scripts/install-deps (npm ci in tests/peers/npm)\n");
    return std::nullopt;
  }
  wevi_test::ChildHost host(root, HOST_FIXTURE_PATH, {"", {{"mcp_allow_file_write", true}}});
  if (host.start() == 0) {
    std::fprintf(stderr, "our host did not start: %s\n", host.describe().c_str());
    return std::nullopt;
  }
  wevi_bench::ThrowawaySshd sshd;
  if (!sshd.ready()) return std::nullopt;
  wevi_bench::SshMaster master(sshd, root / "ssh-control");
  if (!master.ready()) return std::nullopt;

  const fs::path data = root / "bridge-data", local = root / "local";
  fs::create_directories(data);
  fs::create_directories(local);
  wevi_zivara::vault::save_saved_host_bookmarks(data, {host.bookmark()});
  const fs::path src = local / "src.bin";
  wevi_bench::write_random_file(src, kBytes);
  const std::string there = (root / "scp-there.bin").string(), back = (local / "scp-back.bin").string();
  const json plan{
      {"stdio",
       {{"command", WEVI_REMOTE_PATH}, {"args", {"--mcp"}}, {"env", {{"WEVI_ZIVARA_DATA_DIR", data.string()}}}}},
      {"host_id", host.host_id},
      {"rounds", kRounds},
      {"src", src.string()},
      {"down", (local / "down.bin").string()},
      {"zivara_dir", "/bench"},
      {"zivara_path", "/bench/src.bin"},
      {"host_copy", (host.home() / "bench" / "src.bin").string()},
      {"scp_push", master.scp(src.string(), sshd.remote(there))},
      {"scp_pull", master.scp(sshd.remote(there), back)},
      {"scp_there", there},
      {"scp_back", back}};
  wevi_test::write_file(root / "plan.json", plan.dump());
  wevi_test::ScopedEnv env;
  env.set("NODE_PATH", modules.string());
  const auto r = wevi_test::run_program(
      {"node", std::string(WEVI_BENCH_MCP_TRANSFER_DIR) + "/mcp_transfer.js", (root / "plan.json").string()}, "");
  const json out = json::parse(r.out, nullptr, false);
  if (r.status != 0 || out.is_discarded() || out.contains("fatal")) {
    std::fprintf(stderr, "the SDK client failed: %s%s\n", r.out.c_str(), r.err.c_str());
    return std::nullopt;
  }
  return Runs{out.at("mcp_push"), out.at("scp_push"), out.at("mcp_pull"), out.at("scp_pull")};
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void print(const char* what, const std::vector<double>& v) {
  std::printf("%s: best %.3f s = %.0f MiB/s, median %.3f s (%d rounds)\n", what, best(v),
              static_cast<double>(kBytes >> 20) / best(v), median(v), kRounds);
}

}  // namespace

int main() {
  wevi_test::TempDir root;
  const auto runs = measure(root.path());
  if (!runs) return 1;
  print("push/mcp", runs->mcp_push);
  print("push/scp_master", runs->scp_push);
  print("pull/mcp", runs->mcp_pull);
  print("pull/scp_master", runs->scp_pull);
  std::printf("ratio mcp_push_vs_scp_master %.2f\n", best(runs->scp_push) / best(runs->mcp_push));
  std::printf("ratio mcp_pull_vs_scp_master %.2f\n", best(runs->scp_pull) / best(runs->mcp_pull));
  return 0;
}
