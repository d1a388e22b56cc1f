// The host session server against echo servers and TLS 1.3.
//
// Round trip: one list_targets request at a time through our server (sealed,
// dispatched, answered), median of 20,000, against a plain echo of the same
// request and reply sizes through our own WebSocket code and through
// Debian's node-ws, all driven by the same client; the three take turns in
// blocks of 500.
// Everything runs on one processor, the first this program may use, taken
// before any thread or peer starts: on a virtual machine, waking a thread on
// an idle second processor costs more than the work of a round trip (70-80 µs
// against 18 µs for two threads bouncing 200 bytes), and where the scheduler
// puts each thread would decide the figures.
// Handshakes: sequential connect-to-welcome sessions (upgrade, key exchange,
// PIN-bound hello) for 5 s against `openssl s_time -new` on an
// `s_server -tls1_3 -groups X25519` with an Ed25519 certificate.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>

#include <asio/ip/tcp.hpp>

#include "support/bench_host.hpp"
#include "support/host/test_controller.hpp"
#include "support/peers.hpp"
#include "support/ratio_recorder.hpp"
#include "support/ws_echo.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/server/listener.hpp"

namespace {

using namespace std::chrono_literals;
using wevi_test::host::TestController;
constexpr int kRoundTrips = 20'000;  // each side
constexpr int kBlock = 500;          // round trips per turn

wevi_bench::BenchHost& host() {
  static wevi_bench::BenchHost h("bench-host", {wevi_bench::online_desktop("primary")});
  return h;
}

// A session admitted by its PIN binding; the controller does not ask to be
// trusted, so the host writes no trust store per session. Its identity and
// its runtime are made once, as a real controller keeps its own (as
// `s_time` keeps its process).
std::unique_ptr<TestController> admitted(std::uint16_t port, const std::string& pin) {
  static const auto identity = *wevi_zivara::e2ee::ControllerIdentityKeypair::generate_ephemeral();
  static asio::io_context io;
  auto c = std::make_unique<TestController>(identity, io);
  if (!c->connect_and_upgrade(port) || !c->handshake()) return nullptr;
  auto hello = c->hello(pin);
  hello.trust_this_device = false;
  c->send_request(wevi_proto::WrpRpcRequest(hello), 1);
  auto w = c->receive();
  if (!w.message || !w.message->get<wevi_proto::event::Welcome>()) return nullptr;
  return c;
}

const std::string& list_request() {
  static const std::string text =
      wevi_proto::serialize_call(wevi_proto::WrpRpcRequest(wevi_proto::request::ListTargets{}), 2);
  return text;
}

// One of the three servers a round trip is measured against, with its samples (µs).
struct RoundTripSide {
  RoundTripSide(std::unique_ptr<TestController> c, std::function<bool(TestController&)> f)
      : client(std::move(c)), once(std::move(f)) {}
  std::unique_ptr<TestController> client;
  std::function<bool(TestController&)> once;  // one round trip; false when it failed
  std::vector<double> samples;
  bool failed = false;
};

bool rpc_once(TestController& c) { return c.send_text_sealed(list_request()) && c.receive().message.has_value(); }

struct RoundTripFigures {
  std::optional<double> rpc_us, own_echo_us, node_echo_us;  // medians
};

double median_us(std::vector<double>& v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The three servers take turns in blocks of round trips, so that all meet the
// same machine: its wake-up latency drifts from one second to the next.
RoundTripFigures measure_round_trips() {
  RoundTripFigures f;
  RoundTripSide rpc{admitted(host().port, *host().backend->pin), rpc_once};
  if (!rpc.client) return f;
  // One round trip first: its sealed sizes are what the echoes send and answer.
  const auto sealed = [](std::size_t plain) { return plain + wevi_zivara::e2ee::kRecordOverhead; };
  if (!rpc.client->send_text_sealed(list_request())) return f;
  const auto first = rpc.client->receive();
  if (!first.message) return f;
  const std::size_t request_bytes = sealed(list_request().size()), reply_bytes = sealed(first.text.size());

  const std::vector<std::uint8_t> request(request_bytes, 0x62);
  const auto echo_once = [&request](TestController& c) {
    return c.send_frame(wevi_zivara::ws::opcode::binary, request) && c.read_frame().has_value();
  };
  wevi_bench::OwnWsEcho own_server(reply_bytes);
  RoundTripSide own{std::make_unique<TestController>(), echo_once};
  if (!own.client->connect_and_upgrade(own_server.port())) own.failed = true;
  wevi_test::Peer node_server(
      {"node", std::string(WEVI_BENCH_SESSION_DIR) + "/node_echo.js", std::to_string(reply_bytes)});
  RoundTripSide node{std::make_unique<TestController>(), echo_once};
  const auto node_port = node_server.wait_line("listening ");
  if (!node_port || !node.client->connect_and_upgrade(static_cast<std::uint16_t>(std::stoi(*node_port)))) {
    std::fprintf(stderr, "node-ws echo server did not start\n%s\n", node_server.log().c_str());
    node.failed = true;
  }

  for (int done = 0; done < kRoundTrips; done += kBlock) {
    for (auto* side : {&rpc, &own, &node}) {
      for (int i = 0; i < kBlock && !side->failed; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!side->once(*side->client)) {
          side->failed = true;
          break;
        }
        side->samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    }
  }
  const auto median_of = [](RoundTripSide& s) -> std::optional<double> {
    if (s.failed) return std::nullopt;
    return median_us(s.samples);
  };
  f.rpc_us = median_of(rpc);
  f.own_echo_us = median_of(own);
  f.node_echo_us = median_of(node);
  return f;
}

// Measured once, by the first round-trip benchmark that runs.
const RoundTripFigures& round_trips() {
  static const RoundTripFigures f = measure_round_trips();
  return f;
}

std::optional<double> seconds(std::optional<double> us) {
  if (!us) return std::nullopt;
  return *us / 1e6;
}

void BM_RpcListTargets(benchmark::State& state) { wevi_bench::report_measured(state, seconds(round_trips().rpc_us)); }
void BM_OwnWsEcho(benchmark::State& state) { wevi_bench::report_measured(state, seconds(round_trips().own_echo_us)); }
void BM_NodeWsEcho(benchmark::State& state) { wevi_bench::report_measured(state, seconds(round_trips().node_echo_us)); }

BENCHMARK(BM_RpcListTargets)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnWsEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodeWsEcho)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The process's CPU time (both sides of our sessions run in it), in microseconds.
double process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

struct OwnHandshakes {
  double per_sec = 0;
  double cpu_us_each = 0;  // both sides together: what a loaded machine cannot hide
};

// Sequential sessions from connect to welcome for `window`.
OwnHandshakes own_handshakes(std::chrono::seconds window) {
  const auto pin = *host().backend->pin;
  int n = 0;
  const double cpu0 = process_cpu_us();
  const auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - t0 < window) {
    if (admitted(host().port, pin)) ++n;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {n / wall, n > 0 ? (process_cpu_us() - cpu0) / n : 0};
}

// The CPU time of the children reaped so far, in microseconds.
double children_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  const auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

struct Tls13Handshakes {
  double per_sec = 0;
  double cpu_us_each = 0;  // client and server processes together
};

// openssl s_time -new against s_server (TLS 1.3, X25519, Ed25519 certificate).
std::optional<Tls13Handshakes> tls13_handshakes(int seconds) {
  char dir_tmpl[] = "/tmp/wevi-bench-tls-XXXXXX";
  if (!::mkdtemp(dir_tmpl)) return std::nullopt;
  const std::string dir = dir_tmpl;
  const std::string key = dir + "/key.pem", cert = dir + "/cert.pem";
  if (std::system(("openssl req -x509 -newkey ed25519 -nodes -subj /CN=bench -days 1 -keyout " + key + " -out " + cert +
                   " >/dev/null 2>&1")
                      .c_str()) != 0)
    return std::nullopt;
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = std::to_string(probe.local_endpoint().port());
  probe.close();
  const double cpu0 = children_cpu_us();
  std::optional<double> count;
  double wall = 0;
  {
    wevi_test::Peer server({"openssl", "s_server", "-tls1_3", "-groups", "X25519", "-cert", cert, "-key", key,
                            "-accept", "127.0.0.1:" + port, "-naccept", "1000000", "-quiet"});
    if (!server.wait_listening(wevi_test::Proto::Tcp, "127.0.0.1", static_cast<std::uint16_t>(std::stoi(port))))
      return std::nullopt;
    // s_time prints two counts: "N connections in T s" over its user CPU time,
    // then "N connections in S real seconds" with S in whole seconds. The count
    // of the second goes over the wall time measured here.
    const auto t0 = std::chrono::steady_clock::now();
    wevi_test::Peer client(
        {"openssl", "s_time", "-connect", "127.0.0.1:" + port, "-new", "-time", std::to_string(seconds)});
    if (!client.wait_exit(std::chrono::seconds(seconds + 60))) return std::nullopt;
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::smatch m;
    const std::string log = client.log();
    if (std::regex_search(log, m, std::regex(R"((\d+) connections in \d+ real seconds)"))) count = std::stod(m[1]);
  }  // both peers are reaped here: their CPU time counts among the children's
  std::filesystem::remove_all(dir);
  if (!count || *count <= 0) return std::nullopt;
  return Tls13Handshakes{*count / wall, (children_cpu_us() - cpu0) / *count};
}

// Keeps this thread, and every thread and child started after it, on the
// first processor of those allowed; the processor, or none when that failed.
std::optional<int> stay_on_one_processor() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return std::nullopt;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return std::nullopt;
    return cpu;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  benchmark::Initialize(&argc, argv);
  if (const auto cpu = stay_on_one_processor())
    std::printf("all sides on processor %d\n", *cpu);
  else
    std::printf("could not keep to one processor: sides may be spread over several\n");
  wevi_bench::RatioRecorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  const auto ours = own_handshakes(5s);
  const double own = ours.per_sec;
  const auto tls = tls13_handshakes(5);
  std::printf("handshakes: ours %.0f/s (%.0f us CPU each, both sides), TLS 1.3 %s/s (%s us CPU each)\n", own,
              ours.cpu_us_each, tls ? std::to_string(static_cast<int>(tls->per_sec)).c_str() : "-",
              tls ? std::to_string(static_cast<int>(tls->cpu_us_each)).c_str() : "-");
  recorder.print_ratio("rpc_vs_ws_echo", "BM_OwnWsEcho/iterations:1/manual_time",
                       "BM_RpcListTargets/iterations:1/manual_time");
  recorder.print_ratio("rpc_vs_node_ws_echo", "BM_NodeWsEcho/iterations:1/manual_time",
                       "BM_RpcListTargets/iterations:1/manual_time");
  if (tls && tls->per_sec > 0) std::printf("ratio handshake_vs_tls13 %.2f\n", own / tls->per_sec);
  benchmark::Shutdown();
  return 0;
}
