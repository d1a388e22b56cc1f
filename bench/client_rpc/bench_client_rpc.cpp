// The controller client against its peers, with our host on 127.0.0.1 over
// the host tests' fake backend:
// (a) calls_1000: 1,000 concurrent `list_targets` calls on one session (sealed,
//     numbered, matched to their replies), against a Node `ws` server and
//     client (npm's `ws`, locked in tests/peers/npm) doing the same exchange in clear: the same
//     request and reply texts, replies matched by req_id. Median of 30 rounds
//     each: "ratio calls_1000_vs_node_ws <x>" (node's time over ours).
// (b) connect: a full connect (WebSocket upgrade, key exchange, PIN-bound
//     hello, welcome checks and pinning) until the session runs, against
//     `ssh -o BatchMode=yes root@127.0.0.1 true` to a throw-away sshd. Median
//     of 20 and of 5: "ratio connect_vs_ssh_login <x>" (ssh's time over ours).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>

#include "support/bench_host.hpp"
#include "support/peers.hpp"
#include "support/sshd.hpp"
#include "support/temp_files.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/server/listener.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"

namespace {

using namespace std::chrono_literals;
namespace cl = wevi_zivara::client;
using SteadyClock = std::chrono::steady_clock;
constexpr int kCalls = 1000;
constexpr int kRounds = 30;

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}
double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

std::vector<wevi_proto::ZivaraTargetSummary> targets() {
  wevi_proto::ZivaraTargetSummary t;
  t.id = "primary";
  t.name = "Desktop";
  t.status = "online";
  return {t};
}

struct Host : wevi_bench::BenchHost {
  Host() : BenchHost("bench-client-host", targets()) {}
};

class Controller {
 public:
  explicit Controller(const Host& host) : host_(host) {}
  cl::ClientResult connect() {
    cl::ConnectArgs a;
    a.address = "127.0.0.1:" + std::to_string(host_.port);
    a.client_name = "bench";
    a.client_platform = "linux";
    a.security_pin = *host_.backend->pin;
    return run(cl::connect_with_account(a, cl::ConnectContext{}));
  }
  // 1,000 calls at once; false when one failed.
  bool calls(cl::WrpZivaraClient& client) {
    std::atomic<int> left{kCalls}, failed{0};
    std::promise<void> all;
    for (int i = 0; i < kCalls; ++i)
      asio::co_spawn(rt_.executor(), one_call(client, left, failed, all), asio::detached);
    all.get_future().wait();
    return failed.load() == 0;
  }

 private:
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(rt_.executor(), std::move(a), asio::use_future).get();
  }
  static asio::awaitable<void> one_call(cl::WrpZivaraClient& client, std::atomic<int>& left, std::atomic<int>& failed,
                                        std::promise<void>& all) {
    auto r = co_await client.call_rpc(wevi_proto::WrpRpcRequest(wevi_proto::request::ListTargets{}), 30);
    if (!r || !r->get<wevi_proto::event::TargetsSnapshot>()) ++failed;
    if (--left == 0) all.set_value();
  }
  const Host& host_;
  wevi_zivara::rt::Runtime rt_{2};
};

std::optional<double> ours_calls_ms(Controller& ctl) {
  auto c = ctl.connect();
  if (!c) {
    std::fprintf(stderr, "connect: %s\n", c.error().c_str());
    return std::nullopt;
  }
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = SteadyClock::now();
    if (!ctl.calls(**c)) return std::nullopt;
    rounds.push_back(ms_since(t0));
  }
  (*c)->disconnect();
  return median(rounds);
}

std::optional<double> node_calls_ms() {
  // The texts our client and host exchange, with a placeholder for the number.
  constexpr std::uint64_t kPlaceholder = 987654321;
  const std::string request =
      wevi_proto::serialize_call(wevi_proto::WrpRpcRequest(wevi_proto::request::ListTargets{}), kPlaceholder);
  const std::string reply =
      wevi_proto::serialize_rpc_reply(wevi_proto::event::TargetsSnapshot{targets()}, kPlaceholder);
  wevi_test::TempDir dir;
  const auto req_file = dir.path() / "request.json", reply_file = dir.path() / "reply.json";
  std::ofstream(req_file) << request;
  std::ofstream(reply_file) << reply;
  // npm's `ws` as locked in tests/peers/npm.
  wevi_test::Peer node({"env", "NODE_PATH=" WEVI_NPM_PEERS_DIR "/node_modules", "node",
                        std::string(WEVI_BENCH_CLIENT_RPC_DIR) + "/node_rpc.js", req_file.string(), reply_file.string(),
                        std::to_string(kPlaceholder), std::to_string(kCalls), std::to_string(kRounds)});
  if (!node.wait_output("done", 300s)) {
    std::fprintf(stderr, "%s\n", node.describe().c_str());
    return std::nullopt;
  }
  std::vector<double> rounds;
  std::istringstream out(node.log());
  for (std::string word; out >> word;) {
    if (word != "round_ms") continue;
    double ms = 0;
    out >> ms;
    rounds.push_back(ms);
  }
  if (rounds.size() != kRounds) return std::nullopt;
  return median(rounds);
}

std::optional<double> ours_connect_ms(Controller& ctl) {
  std::vector<double> runs;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = SteadyClock::now();
    auto c = ctl.connect();
    if (!c) {
      std::fprintf(stderr, "connect: %s\n", c.error().c_str());
      return std::nullopt;
    }
    runs.push_back(ms_since(t0));
    (*c)->disconnect();
  }
  return median(runs);
}

}  // namespace

int main() {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  wevi_test::TempDir data;
  wevi_zivara::e2ee::init_global_pinned_hosts(data.path());
  Host host;
  Controller ctl(host);

  const auto ours = ours_calls_ms(ctl);
  const auto node = node_calls_ms();
  if (ours) std::printf("calls_1000/ours: %.1f ms (median of %d)\n", *ours, kRounds);
  if (node) std::printf("calls_1000/node_ws: %.1f ms (median of %d)\n", *node, kRounds);

  const auto connect = ours_connect_ms(ctl);
  const auto ssh = wevi_bench::ssh_login_median_ms(5);
  if (connect) std::printf("connect/ours: %.2f ms (median of 20)\n", *connect);
  if (ssh) std::printf("connect/ssh_login: %.0f ms (median of 5)\n", *ssh);
  if (!ssh) std::printf("connect/ssh_login: no sshd on loopback, left out\n");

  if (ours && node) std::printf("ratio calls_1000_vs_node_ws %.2f\n", *node / *ours);
  if (connect && ssh) std::printf("ratio connect_vs_ssh_login %.1f\n", *ssh / *connect);
  return ours && connect ? 0 : 1;
}
