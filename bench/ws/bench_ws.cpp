// WebSocket framing and echo throughput, each against a named peer:
//   parse + unmask of one frame vs memcpy of the same bytes;
//   a buffer of 10-byte frames at 1 and 4 MiB (cost per byte should not grow);
//   loopback echo of 64 KiB messages through our client and server vs a raw
//   TCP echo of the same bytes (ours masks in place and reads views into
//   the receive buffer, as a sender and receiver without copies do).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "zivara/ws/client.hpp"
#include "zivara/ws/frame.hpp"
#include "zivara/ws/upgrade.hpp"

using namespace wevi_zivara::ws;
using asio::ip::tcp;

namespace {

std::vector<std::uint8_t> masked_frame(std::size_t n) {
  std::vector<std::uint8_t> payload(n, 0x5a);
  std::uint32_t key = 0x9e3779b9;
  auto h = encode_ws_header(opcode::binary, n, &key);
  std::vector<std::uint8_t> f(h.bytes.begin(), h.bytes.begin() + h.size);
  std::array<std::uint8_t, 4> k;
  std::memcpy(k.data(), &key, 4);
  apply_ws_mask(payload, k);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

void BM_parse(benchmark::State& st) {
  auto f = masked_frame(static_cast<std::size_t>(st.range(0)));
  RecvBuffer buf;
  WsFragmentState fs;
  for (auto _ : st) {
    buf.append(f);
    auto r = try_pop_ws_frame_stateful(buf, fs);
    benchmark::DoNotOptimize(r);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * f.size()));
}

void BM_memcpy(benchmark::State& st) {
  auto f = masked_frame(static_cast<std::size_t>(st.range(0)));
  std::vector<std::uint8_t> in(f.size()), out(f.size());
  for (auto _ : st) {
    // The same work shape as the parser: bytes into a buffer, then out of it.
    std::memcpy(in.data(), f.data(), f.size());
    std::vector<std::uint8_t> copy(in.begin(), in.end());
    benchmark::DoNotOptimize(copy.data());
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * f.size()));
}

void BM_small_frames(benchmark::State& st) {
  const std::size_t total = static_cast<std::size_t>(st.range(0));
  std::vector<std::uint8_t> all;
  auto one = masked_frame(4);  // 2-byte header + key + 4 bytes = 10 bytes
  while (all.size() + one.size() <= total) all.insert(all.end(), one.begin(), one.end());
  for (auto _ : st) {
    RecvBuffer buf;
    buf.append(all);
    WsFragmentState fs;
    std::size_t n = 0;
    while (true) {
      auto r = try_pop_ws_frame_stateful(buf, fs);
      if (!r || !*r) break;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * all.size()));
}

// Collects bytes per second per benchmark name.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> bps;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) bps[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

constexpr std::size_t kMsg = 65536;
constexpr int kRounds = 2000;

asio::awaitable<void> ws_server(tcp::acceptor& a) {
  auto sock = co_await a.async_accept(asio::use_awaitable);
  auto up = co_await accept_ws_upgrade(std::move(sock));
  if (!up) co_return;
  WsStream s(std::move(up->second));
  RecvBuffer buf;
  WsFragmentState st;
  for (;;) {
    // The message is echoed from where it lies in the receive buffer.
    auto f = co_await read_ws_view(s, buf, st);
    if (!f || !*f || (**f).opcode != opcode::binary) co_return;
    co_await write_ws_frame(s, opcode::binary, (**f).payload, false);
  }
}

asio::awaitable<void> ws_client(unsigned short port, double* seconds) {
  auto c = co_await client_ws_connect("ws://127.0.0.1:" + std::to_string(port) + "/", "/");
  if (!c) co_return;
  WsStream s = std::move(c->first);
  RecvBuffer buf;
  buf.append(c->second);
  WsFragmentState st;
  std::vector<std::uint8_t> msg(kMsg, 7);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    // Masked in place: the message is spent, as a sender done with it would.
    co_await write_ws_frame_masking(s, opcode::binary, msg);
    auto f = co_await read_ws_view(s, buf, st);
    if (!f || !*f || (**f).payload.size() != kMsg) co_return;
  }
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

asio::awaitable<void> raw_server(tcp::acceptor& a) {
  auto s = co_await a.async_accept(asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  std::vector<std::uint8_t> buf(kMsg);
  for (;;) {
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await asio::async_write(s, asio::buffer(buf), asio::use_awaitable);
  }
}

asio::awaitable<void> raw_client(unsigned short port, double* seconds) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  std::vector<std::uint8_t> msg(kMsg, 7), back(kMsg);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    co_await asio::async_write(s, asio::buffer(msg), asio::use_awaitable);
    co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
  }
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Server and client each on a thread of their own; seconds for kRounds echoes.
template <class Server, class Client>
double echo_run(Server server, Client client) {
  asio::io_context sio, cio;
  tcp::acceptor a(sio, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  double seconds = 1e9;  // stays when the client fails, so the ratio shows it
  asio::co_spawn(sio, server(a), asio::detached);
  asio::co_spawn(cio, client(a.local_endpoint().port(), &seconds), asio::detached);
  std::thread st([&] { sio.run(); });
  cio.run();
  sio.stop();
  st.join();
  return seconds;
}

}  // namespace

BENCHMARK(BM_parse)->Arg(16)->Arg(1024)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_memcpy)->Arg(16)->Arg(1024)->Arg(65536)->Arg(1 << 20);
BENCHMARK(BM_small_frames)->Arg(1 << 20)->Arg(4 << 20);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();

  double best_ws = 1e9, best_raw = 1e9;
  for (int i = 0; i < 3; ++i) {
    best_ws = std::min(best_ws, echo_run([](tcp::acceptor& a) { return ws_server(a); },
                                         [](unsigned short p, double* s) { return ws_client(p, s); }));
    best_raw = std::min(best_raw, echo_run([](tcp::acceptor& a) { return raw_server(a); },
                                           [](unsigned short p, double* s) { return raw_client(p, s); }));
  }
  const double mib = static_cast<double>(kMsg) * kRounds / (1 << 20);
  std::printf("echo 64 KiB x %d: ours %.0f MiB/s, raw TCP %.0f MiB/s\n", kRounds, mib / best_ws, mib / best_raw);

  auto r = [&](const char* a, const char* b) {
    return rep.bps.count(a) && rep.bps.count(b) ? rep.bps[a] / rep.bps[b] : 0.0;
  };
  std::printf("ratio parse_16_vs_memcpy %.3f\n", r("BM_parse/16", "BM_memcpy/16"));
  std::printf("ratio parse_1k_vs_memcpy %.3f\n", r("BM_parse/1024", "BM_memcpy/1024"));
  std::printf("ratio parse_64k_vs_memcpy %.3f\n", r("BM_parse/65536", "BM_memcpy/65536"));
  std::printf("ratio parse_1m_vs_memcpy %.3f\n", r("BM_parse/1048576", "BM_memcpy/1048576"));
  std::printf("ratio small_frames_4m_vs_1m_per_byte %.3f\n", r("BM_small_frames/4194304", "BM_small_frames/1048576"));
  std::printf("ratio echo_vs_raw_tcp %.3f\n", best_raw / best_ws);
  return 0;
}
