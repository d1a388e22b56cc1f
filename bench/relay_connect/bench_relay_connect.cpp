// The relay side of a connect on the test cloud (loopback only).
//
// Fast relay ranking: probe_official_relay_rtts_fast over five fixture relays on their own
// loopback addresses (certificates cached, round-trip table emptied before each run, so
// every run measures: HTTP probe tasks started, one UDP echo per relay, the early end once
// two near relays answered), against a raw UDP ping-pong: one socket sending the same
// 36-byte echo requests to the same five echo ports and reading the five replies.
//
// Relay race: smart connect to a node that lists no address at all (the instant LAN beacon
// probe answering nothing, so no datagram leaves loopback), so the official relay wins (a relay session from the test
// cloud, our host program registered with it), against a plain connect_via_relay_with_account to a ticket from the same
// cloud: the same host, the same session request and relay, rounds alternating and paced to the host's limit of 6 relay
// sessions in 10 s, medians of 12 each, the time to a connected client ("ratio relay_race_vs_plain_relay <x>", the
// plain connect's time over ours).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <asio/strand.hpp>

#include "support/cloud_fixture/cloud_fixture.hpp"
#include "support/host_fixture/child_host.hpp"
#include "support/race_kept_local.hpp"
#include "support/ratio_recorder.hpp"
#include "support/temp_files.hpp"
#include "zivara/cloud/connect/smart_connect.hpp"
#include "zivara/cloud/relay/relay_rtt_probe.hpp"
#include "zivara/cloud/relay/relay_session.hpp"
#include "zivara/preflight/edge_echo.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/trust_stores/pinned_hosts.hpp"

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

// Our host registered with a test cloud of its own, and the controller's runtime.
class RelayRace {
 public:
  RelayRace() {
    wevi_zivara::e2ee::init_global_pinned_hosts(dir_.path() / "pins");
    if (!cloud_.started()) return;
    wevi_test::write_file(dir_.path() / "token", "at-bench-host\n");
    wevi_test::ChildHostOptions o;
    o.extra_args = {"--cloud-base", cloud_.base_url(), "--cloud-token-file", dir_.file("token")};
    host_ = std::make_unique<wevi_test::ChildHost>(dir_.path(), HOST_FIXTURE_PATH, std::move(o));
    if (host_->start() == 0) return;
    const auto conn = cloud_.wait_signal_open();
    if (!conn || !cloud_.wait_signal_messages(conn->conn, "register_device", 1)) return;
    ready_ = cloud_.script({{"cmd", "log"}, {"requests", false}, {"signal_frames", false}});
    client_.emplace(cloud::CloudClient::create(cloud_.base_url()));
  }
  bool ready() const { return ready_; }

  std::optional<double> race_ms() {
    pace();
    cloud::SmartConnectInputs in;
    in.security_pin = wevi_test::kFixturePin;
    in.controller_device_id = kController;
    in.controller_device_name = "bench";
    in.controller_os = "linux";
    in.target.device_id = host_->host_id;
    in.target.public_key_hex = host_->key_hex;
    in.target.wrp_port = host_->port;
    in.cloud = &*client_;
    in.access_token = kToken;
    wevi_test::without_hole_punching(in.env);
    wevi_test::without_lan_broadcasts(in.env);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = run(cloud::smart_connect_mesh_node(std::move(in)));
    return done(t0, r && r->second == cloud::TransportPathKind::OfficialRelay ? std::optional(r->first) : std::nullopt,
                r ? "not won by the official relay" : r.error());
  }

  std::optional<double> plain_ms() {
    pace();
    const auto t0 = std::chrono::steady_clock::now();
    auto c = run(plain());
    return done(t0, c ? std::optional(*c) : std::nullopt, c ? "" : c.error());
  }

 private:
  static constexpr const char* kController = "bench-relay-controller";

  // A hosting device serves at most 6 relay sessions in 10 s: the next one waits, untimed,
  // until it is within that window.
  void pace() {
    const auto now = std::chrono::steady_clock::now();
    while (!sessions_.empty() && now - sessions_.front() > kWindow) sessions_.erase(sessions_.begin());
    if (sessions_.size() >= kSessionsPerWindow) std::this_thread::sleep_until(sessions_.front() + kWindow);
    sessions_.push_back(std::chrono::steady_clock::now());
  }
  static constexpr std::size_t kSessionsPerWindow = 6;
  static constexpr auto kWindow = std::chrono::milliseconds(10500);
  std::vector<std::chrono::steady_clock::time_point> sessions_;
  static constexpr const char* kToken = "at-bench-controller";

  asio::awaitable<client::ClientResult> plain() {
    cloud::RelaySessionHints hints;
    hints.target_device_id = host_->host_id;
    hints.controller_device_id = kController;
    auto ticket = co_await cloud::open_relay_session_smart_with_controller(*client_, kToken, hints);
    if (!ticket) co_return client::ClientResult(std::unexpect, ticket.error());
    client::ConnectArgs a;
    a.address = ticket->controller_ws_url();
    a.client_name = "bench";
    a.client_platform = "linux";
    a.security_pin = wevi_test::kFixturePin;
    a.account_token = kToken;
    a.relay_kind = static_cast<std::uint8_t>(cloud::TransportPathKind::OfficialRelay);
    auto op =
        client::connect_via_relay_with_account(std::move(a), {});  // by-value arguments outside the co_await (g++ 12)
    co_return co_await std::move(op);
  }

  std::optional<double> done(std::chrono::steady_clock::time_point t0,
                             std::optional<std::shared_ptr<client::WrpZivaraClient>> c, const std::string& error) {
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    if (!c) {
      std::fprintf(stderr, "relay connect: %s\n", error.c_str());
      return std::nullopt;
    }
    (*c)->disconnect();
    cloud_.sync();  // the relay's events read, so that its output never fills
    return ms;
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(runtime_.executor()), std::move(a), asio::use_future).get();
  }

  wevi_test::TempDir dir_;
  wevi_test::CloudFixture cloud_;
  std::unique_ptr<wevi_test::ChildHost> host_;
  std::optional<cloud::CloudClient> client_;
  rt::Runtime runtime_{1};
  bool ready_ = false;
};

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Prints both medians and the ratio; false when a connect failed.
bool relay_race_vs_plain_relay() {
  constexpr int kRounds = 12;
  RelayRace bench;
  if (!bench.ready()) {
    std::fprintf(stderr, "the test cloud or our host did not start\n");
    return false;
  }
  // One of each first: the host's key pinned, both paths warm.
  if (!bench.plain_ms() || !bench.race_ms()) return false;
  std::vector<double> plain, race;
  for (int i = 0; i < kRounds; ++i) {
    const auto p = bench.plain_ms();
    const auto r = bench.race_ms();
    if (!p || !r) return false;
    plain.push_back(*p);
    race.push_back(*r);
  }
  const double p = median(plain), r = median(race);
  std::printf("relay_connect/plain_relay: %.2f ms (median of %d)\n", p, kRounds);
  std::printf("relay_connect/race: %.2f ms (median of %d)\n", r, kRounds);
  std::printf("ratio relay_race_vs_plain_relay %.2f\n", p / r);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!relay_race_vs_plain_relay()) return 1;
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
