// `list_cloud_mesh_nodes` of a 1,000-device listing from the test cloud
// (tests/support/cloud_fixture, on 127.0.0.1, the same reply text every time)
// through the real dispatcher, the cache file written, against
// `curl -s -H "Authorization: Bearer <t>" -o <file> <url>` of the same listing:
// 200 runs of each, alternating, medians. "ratio mesh_command_vs_curl <x>"
// (curl's median over ours).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/cloud/cloud_commands.hpp"
#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/connect_fixture.hpp"
#include "support/run_program.hpp"
#include "zivara/rt/allocator.hpp"

namespace {

// An even count, so the median is the mean of the 100th and 101st sorted times (indexes 99 and
// 100).
constexpr int kRuns = 200;
constexpr int kNodes = 1000;
constexpr const char* kToken = "at-bench-token";

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Takes the samples by value, so sorting leaves the caller's vector in run order. Needs at least
// one sample: with none, the even branch would index before the start.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// A listing as the cloud writes it: compact, keys in the record's order.
std::string listing_body() {
  // ordered_json keeps keys in insertion order, where plain json would sort them. The order
  // matters because main compares the cache file with this text byte for byte.
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (int i = 0; i < kNodes; ++i) {
    nlohmann::ordered_json n;
    n["device_id"] = "node-" + std::to_string(i);
    n["user_id"] = "user-1";
    n["display_name"] = "Node " + std::to_string(i);
    n["os_platform"] = "linux";
    n["node_kind"] = "linux_desktop";
    n["public_key_hex"] = std::string(64, 'c');
    n["online"] = i % 2 == 0;
    n["wrp_port"] = 17582;
    // The last octet stays within 1 to 250: node 249 gets .250 and node 250 starts again at .1, so
    // addresses repeat between nodes while device ids do not.
    n["lan_addrs"] = {"192.168.1." + std::to_string(i % 250 + 1)};
    n["wan_addrs"] = {"203.0.113." + std::to_string(i % 250 + 1)};
    n["requires_pin"] = i % 3 == 0;
    // Set explicitly to an empty array, since a default-constructed value would be written as
    // null.
    n["targets"] = nlohmann::ordered_json::array();
    n["last_seen_ms"] = 1700000000000ULL + static_cast<unsigned>(i);
    nodes.push_back(std::move(n));
  }
  return nodes.dump();
}

}  // namespace

int main() {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  wevi_test::CloudFixture cloud;
  if (!cloud.started()) {
    std::fprintf(stderr, "the test cloud did not start\n");
    return 1;
  }
  const std::string body = listing_body();
  if (!cloud.reply("/v1/mesh/nodes", {{"body", body}}) || !cloud.script({{"cmd", "log"}, {"requests", false}}))
    return 1;

  wevi_test::ConnectStage stage;
  // Handed over before open(). The lambda holds the cloud by reference, and the cloud is declared
  // before the stage, so it outlives it.
  stage.also_install([&](wevi_zivara_app_lib::ipc::Dispatcher& d) {
    wevi_zivara_app_lib::commands::CloudCommandsSetup setup;
    setup.cloud.builtin_base = cloud.base_url();
    return wevi_zivara_app_lib::commands::install_cloud_account_commands(d, std::move(setup));
  });
  if (!stage.open()) return 1;
  (void)stage.state().account.with([&](wevi_zivara_app_lib::AccountSessionView& a) {
    // The command gets the same base URL and token that curl is given below, so both sides ask for
    // the same listing.
    a.signed_in = true;
    a.cloud_url = cloud.base_url();
    a.access_token = kToken;
  });
  const auto curl_file = stage.root() / "curl_nodes.json";
  const std::vector<std::string> curl = {"curl",
                                         "-s",
                                         "-H",
                                         std::string("Authorization: Bearer ") + kToken,
                                         "-o",
                                         curl_file.string(),
                                         cloud.base_url() + "/v1/mesh/nodes"};

  std::vector<double> ours, theirs;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    const auto answer = stage.call("list_cloud_mesh_nodes", nlohmann::json::object());
    // The time is stored before the answer is checked, which keeps the checks and any error
    // printing out of the figure.
    ours.push_back(ms_since(t0));
    if (answer.kind != wevi_zivara_app_lib::ipc::Answer::Kind::Json || answer.text.size() != body.size()) {
      std::fprintf(stderr, "listing %d: %.200s\n", i, answer.text.c_str());
      return 1;
    }
    t0 = std::chrono::steady_clock::now();
    // This time includes starting the curl process as well as the transfer and writing the file.
    const auto run = wevi_test::run_program(curl, "");
    theirs.push_back(ms_since(t0));
    // A file that can't be read becomes an empty string, which never equals the listing, so it
    // counts as a failed run.
    if (run.status != 0 || wevi_test::read_file(curl_file).value_or("") != body) {
      std::fprintf(stderr, "curl %d failed: %s\n", i, run.err.c_str());
      return 1;
    }
  }
  // Checked once, after the timed runs: the cache must hold the listing exactly as served, or no
  // figures are printed.
  if (wevi_test::read_file(stage.data_dir() / "mesh_peers_cache.json").value_or("") != body) return 1;
  const double m_ours = median(ours), m_curl = median(theirs);
  std::printf("list_cloud_mesh_nodes/ours: median %.2f ms over %d (%d devices, %zu bytes, cache written)\n", m_ours,
              kRuns, kNodes, body.size());
  std::printf("list_cloud_mesh_nodes/curl: median %.2f ms over %d\n", m_curl, kRuns);
  // Above 1 means the command was faster: medians of 6 ms for curl and 2 ms for ours would print
  // 3.00.
  std::printf("ratio mesh_command_vs_curl %.2f\n", m_curl / m_ours);
  return 0;
}
