#include "session_commands/terminal_poll.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "app/commands/session_commands.hpp"
#include "app/state/app_state.hpp"
#include "proto/wire/term_packet.hpp"
#include "support/temp_files.hpp"
#include "zivara/client/client.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_bench::session_commands {
namespace {

namespace cl = wevi_zivara::client;
namespace rt = wevi_zivara::rt;

constexpr std::size_t kChunks = 1024;
constexpr std::size_t kChunkBytes = 32 * 1024;
constexpr std::uint16_t kTerm = 1;
constexpr const char* kOurs = "poll_zivara_terminal_output/1024x32KiB";
constexpr const char* kPeer = "EVP_EncodeBlock/1024x32KiB";

// A client without transport, registered in an application state, whose
// terminal 1 is refilled before each timed poll; the same bytes in one
// buffer for the peer.
struct PollRig {
  PollRig() {
    std::mt19937_64 rng(7);
    bytes.resize(kChunks * kChunkBytes);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 0; i < kChunks; ++i)
      packets.push_back(wevi_proto::wire::encode_term_data(
          kTerm, i * kChunkBytes, std::span<const std::uint8_t>(bytes).subspan(i * kChunkBytes, kChunkBytes)));
    auto [ptx, prx] = rt::make_unbounded_queue<cl::OutboundItem>(runtime.executor());
    auto [rtx, rrx] = rt::make_unbounded_queue<cl::OutboundItem>(runtime.executor());
    auto [stx, srx] = rt::make_watch<bool>(false);
    sent.emplace(std::move(prx));
    client = std::make_shared<cl::WrpZivaraClient>(cl::ClientIdentity{}, std::vector<wevi_proto::ZivaraTargetSummary>{},
                                                   std::move(ptx), std::move(rtx), std::move(stx));
    (void)client->terminal_output.with([](cl::TerminalOutputStore& s) { s.allow(kTerm); });
    wevi_zivara_app_lib::AppStateOptions o;
    o.host_options.lan_discovery = false;
    o.host_options.port_mapper = [](std::uint16_t, rt::WatchReceiver<bool>) {};
    state = wevi_zivara_app_lib::ZivaraAppState::with_data_dir_opts(dir.path() / "app", false, o);
    state->clients->insert("bench", client);
  }
  ~PollRig() { state->clients->remove("bench"); }
  // The chunks as the reader stores them from the host's packets.
  void queue_output() {
    for (const auto& p : packets) client->route_inbound_packet(p);
    // The previous poll's acknowledgement.
    while (sent->try_pop()) {
    }
  }

  wevi_test::TempDir dir;
  rt::Runtime runtime{1};
  std::vector<std::uint8_t> bytes;
  std::vector<std::vector<std::uint8_t>> packets;
  std::optional<rt::QueueReceiver<cl::OutboundItem>> sent;
  std::shared_ptr<cl::WrpZivaraClient> client;
  std::shared_ptr<wevi_zivara_app_lib::ZivaraAppState> state;
};

PollRig& rig() {
  static PollRig r;
  return r;
}

std::string evp_encode(const std::vector<std::uint8_t>& in, std::string& out) {
  out.resize(4 * ((in.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  return out.substr(0, static_cast<std::size_t>(n));
}

void ours(benchmark::State& state) {
  auto& r = rig();
  std::string peer_out;
  const std::string expected = evp_encode(r.bytes, peer_out);
  for (auto _ : state) {
    r.queue_output();
    const auto t0 = std::chrono::steady_clock::now();
    auto view = wevi_zivara_app_lib::commands::poll_zivara_terminal_output("bench", kTerm, *r.state);
    const auto t1 = std::chrono::steady_clock::now();
    if (!view || view->data_base64 != expected || view->latest_offset != kChunks * kChunkBytes) {
      state.SkipWithError("the poll did not return every queued byte");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * kChunkBytes));
}

void peer(benchmark::State& state) {
  auto& r = rig();
  std::string out(4 * ((r.bytes.size() + 2) / 3) + 1, '\0');
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), r.bytes.data(), static_cast<int>(r.bytes.size()));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunks * kChunkBytes));
}

}  // namespace

void register_terminal_poll() {
  benchmark::RegisterBenchmark(kOurs, ours)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
  benchmark::RegisterBenchmark(kPeer, peer)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

void print_terminal_poll_ratio(const RatioRecorder& rec) {
  rec.print_ratio("terminal_poll_vs_evp_base64", std::string(kPeer) + "/min_time:1.000/manual_time",
                  std::string(kOurs) + "/min_time:1.000/manual_time");
}

}  // namespace wevi_bench::session_commands
