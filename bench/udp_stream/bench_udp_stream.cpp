// Bulk goodput of the reliable UDP stream against kernel TCP with CUBIC
// (set on the sending socket: a machine's default may be another, BBR for
// one) on the same lossy link made in namespaces (10 ms each way), in the
// same run: 15 s of sending each, bytes delivered to the reader per second.
// The figure compared is at 1 % loss each way: "ratio stream_vs_tcp_lossy
// <x>" (ours over TCP's); 5 % loss and no loss are printed for reference,
// and the namespace's default congestion control at 1 % when it is not
// CUBIC. Needs root; without it the comparison says why and prints no ratio.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include <benchmark/benchmark.h>

#include "support/lossy_link.hpp"
#include "support/ns_loop.hpp"
#include "support/peers.hpp"
#include "support/tcp_accept.hpp"
#include "zivara/udp_stream/stream_fixture.hpp"

namespace us = wevi_zivara::udp_stream;
namespace netns = wevi_test::netns;
using namespace wevi_test::ustream;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kSending = std::chrono::seconds(15);

// Bytes the reader got per second during the sending window.
double stream_goodput(netns::LossyLink& link) {
  netns::NsLoop host_loop(link.a().name()), ctl_loop(link.b().name());
  if (!host_loop.ok() || !ctl_loop.ok()) return 0;
  auto host = host_loop.call([&] { return std::make_unique<HostSide>(host_loop.io().get_executor(), "0.0.0.0"); });
  if (!host->mux) return 0;
  std::atomic<std::uint64_t> got{0};
  auto reader = asio::co_spawn(
      host_loop.io(),
      [&]() -> asio::awaitable<void> {
        auto a = co_await host->accepted->pop();
        if (!a) co_return;
        us::Bytes buf(65536);
        for (;;) {
          auto r = co_await a->stream->read_some(asio::buffer(buf));
          if (!r || *r == 0) break;
          got += *r;
        }
      },
      asio::use_future);
  const udp::endpoint to(asio::ip::make_address(netns::LossyLink::kAddrA), host->mux->local_port());
  auto stream = ctl_loop.run(us::connect_udp_reliable_stream(to, std::chrono::seconds(5)));
  if (!stream) return 0;
  std::atomic<bool> stop{false};
  auto writer = asio::co_spawn(
      ctl_loop.io(),
      [&]() -> asio::awaitable<void> {
        us::Bytes buf(256 * 1024, 0x5A);
        while (!stop) {
          auto w = co_await (*stream)->write_some(asio::buffer(buf));
          if (!w) break;
        }
      },
      asio::use_future);
  const auto start = Clock::now();
  const std::uint64_t at_start = got;
  std::this_thread::sleep_until(start + kSending);
  const std::uint64_t delivered = got - at_start;
  stop = true;
  writer.get();
  ctl_loop.call([&] { stream->reset(); });
  (void)reader.wait_for(std::chrono::seconds(30));
  host_loop.call([&] { host.reset(); });
  return static_cast<double>(delivered) / std::chrono::duration<double>(kSending).count();
}

// `congestion`: the sender's congestion control; none: the namespace's default.
double tcp_goodput(netns::LossyLink& link, const char* congestion, std::string& used) {
  std::atomic<int> port{0};
  std::atomic<std::uint64_t> got{0};
  std::atomic<bool> failed{false}, stop{false};
  netns::NsThread receiver(link.a().name(), [&] {
    const int s = wevi_bench::accept_one_tcp(netns::LossyLink::kAddrA, port);
    if (s < 0) {
      failed = true;
      return;
    }
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      const ssize_t r = ::recv(s, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      got += static_cast<std::uint64_t>(r);
    }
    ::close(s);
  });
  if (!wevi_test::wait_until([&] { return port.load() != 0 || failed.load(); }, std::chrono::seconds(60)) || failed)
    return 0;
  double rate = 0;
  netns::in_netns(link.b().name(), [&] {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port.load()));
    ::inet_pton(AF_INET, netns::LossyLink::kAddrA, &a.sin_addr);
    // A refused congestion control shows in `used`, read back below.
    if (congestion) (void)wevi_bench::use_tcp_congestion(s, congestion);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return;
    }
    used = wevi_bench::tcp_congestion(s);
    std::thread sender([&] {
      std::vector<std::uint8_t> buf(256 * 1024, 0x5A);
      while (!stop)
        if (::send(s, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
    });
    const auto start = Clock::now();
    const std::uint64_t at_start = got;
    std::this_thread::sleep_until(start + kSending);
    rate = static_cast<double>(got - at_start) / std::chrono::duration<double>(kSending).count();
    stop = true;
    ::shutdown(s, SHUT_RDWR);
    sender.join();
    ::close(s);
  });
  return rate;
}

std::optional<std::pair<double, double>> compare(double loss, std::uint32_t seed, bool with_default = false) {
  netns::LossyLink link(
      {.delay = std::chrono::milliseconds(10), .loss_a_to_b = loss, .loss_b_to_a = loss, .seed = seed});
  if (!link.ok()) {
    std::printf("stream_vs_tcp: skipped (%s)\n", link.error().c_str());
    return std::nullopt;
  }
  const double ours = stream_goodput(link);
  std::string used;
  const double tcp = tcp_goodput(link, "cubic", used);
  std::printf("20 ms RTT, %.0f%% loss each way: stream %.2f MB/s, TCP (%s) %.2f MB/s\n", loss * 100, ours / 1e6,
              used.c_str(), tcp / 1e6);
  if (with_default) {
    std::string dflt;
    const double d = tcp_goodput(link, nullptr, dflt);
    if (dflt != used)
      std::printf("  for reference, TCP (%s, the namespace's default) %.2f MB/s\n", dflt.c_str(), d / 1e6);
  }
  if (ours <= 0 || tcp <= 0 || used != "cubic") return std::nullopt;
  return std::pair{ours, tcp};
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string why = netns::unavailable_reason();
  if (!why.empty()) {
    std::printf("stream_vs_tcp_lossy: skipped (%s)\n", why.c_str());
    return 0;
  }
  (void)compare(0.0, 3);
  (void)compare(0.05, 5);
  const auto lossy = compare(0.01, 7, true);
  if (lossy) std::printf("ratio stream_vs_tcp_lossy %.2f\n", lossy->first / lossy->second);
  return 0;
}
