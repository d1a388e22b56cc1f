// The relay side of a connect on the test cloud (loopback only).
//
// Fast relay ranking: probe_official_relay_rtts_fast over five fixture relays on their own
// loopback addresses (certificates cached, round-trip table emptied before each run, so
// every run measures: HTTP probe tasks started, one UDP echo per relay, the early end once
// two near relays answered), against a raw UDP ping-pong: one socket sending the same
// 36-byte echo requests to the same five echo ports and reading the five replies.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/ratio_recorder.hpp"
#include "zivara/cloud/relay/relay_rtt_probe.hpp"
#include "zivara/preflight/edge_echo.hpp"

namespace {

using namespace wevi_zivara;
using namespace std::chrono_literals;

constexpr int kRelays = 5;

struct Relays {
  wevi_test::CloudFixture fixture;
  std::vector<std::pair<std::string, std::uint16_t>> echo_ports;  // host, port
  cloud::OfficialRelayCertCache certs;
  std::optional<std::string> pinned;
  cloud::RelayRttTableCache table;
  std::unique_ptr<preflight::Preflight> udp_ok;
  bool ready = false;

  cloud::RelayMeasureEnv env() {
    cloud::RelayMeasureEnv e;
    e.certs.certs = &certs;
    e.certs.key_pin = {[this] { return pinned; }, [this](std::string_view k) { pinned = std::string(k); }};
    e.preflight = udp_ok.get();
    e.table = &table;
    return e;
  }
  cloud::CloudClient client() const {
    return {fixture.base_url(), cloud::direct_http_client(), cloud::direct_http_client()};
  }
};

Relays& relays() {
  static Relays* r = [] {
    auto* made = new Relays;
    auto p = preflight::PreflightEnv::production();
    p.self_test = [] { return preflight::UdpPreflightReport{1, preflight::UdpPreflightStatus::Ok, true, false}; };
    made->udp_ok = std::make_unique<preflight::Preflight>(p);
    // Nobody reads the request log here (nor the echo log, which follows it as it was when
    // the relays were made): the fixture would stop once its output pipe is full.
    if (!made->fixture.started() || !made->fixture.script({{"cmd", "log"}, {"requests", false}})) return made;
    for (int i = 0; i < kRelays; ++i) {
      const std::string host = "127.0.0." + std::to_string(201 + i);
      if (!made->fixture.script({{"cmd", "relay_node"}, {"host", host}})) return made;
      made->echo_ports.emplace_back(host, made->fixture.last_ack().value("port", std::uint16_t{0}));
    }
    auto client = made->client();
    asio::io_context io;
    auto f = asio::co_spawn(io, cloud::list_official_relay_nodes(client, "bench", made->env().certs), asio::use_future);
    io.run();
    auto listed = f.get();
    made->ready = listed && listed->nodes.size() == kRelays;
    return made;
  }();
  return *r;
}

void ranking_ours(benchmark::State& state) {
  auto& r = relays();
  const auto client = r.client();
  const auto env = r.env();
  asio::io_context io;
  for (auto _ : state) {
    r.table.clear();
    // Timed until the ranking is in the caller's hands; the probes it stopped then wind
    // down on the loop, untimed, as they would behind a connect that goes on.
    const auto start = std::chrono::steady_clock::now();
    auto f = asio::co_spawn(io, cloud::probe_official_relay_rtts_fast(client, "bench", env), asio::use_future);
    io.restart();
    while (f.wait_for(0s) != std::future_status::ready && io.run_one() > 0) {
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    io.run();
    auto ranked = f.get();
    if (ranked.size() != kRelays) {
      state.SkipWithError("not every relay ranked");
      break;
    }
    benchmark::DoNotOptimize(ranked);
  }
}

void udp_pingpong(benchmark::State& state) {
  auto& r = relays();
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::vector<sockaddr_in> to;
  for (const auto& [host, port] : r.echo_ports) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    to.push_back(a);
  }
  std::uint64_t nonce = 1;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& a : to) {
      const auto req = preflight::build_edge_echo_request(++nonce);
      ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    int answered = 0;
    std::array<std::uint8_t, 64> buf{};
    while (answered < kRelays) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) break;
      const auto n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n >= 28 && buf[0] == 'W' && buf[1] == 'V' && buf[2] == 0x0B) ++answered;
    }
    if (answered != kRelays) {
      state.SkipWithError("echo replies missing");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (!relays().ready) {
    std::fprintf(stderr, "the cloud fixture or its relays did not start\n");
    return 1;
  }
  benchmark::RegisterBenchmark("relay_rank/ours", ranking_ours)->UseManualTime();
  benchmark::RegisterBenchmark("relay_rank/udp_pingpong", udp_pingpong)->UseManualTime();
  benchmark::Initialize(&argc, argv);
  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  rec.print_ratio("relay_rank_vs_udp_pingpong", "relay_rank/udp_pingpong/manual_time", "relay_rank/ours/manual_time");
  return 0;
}
