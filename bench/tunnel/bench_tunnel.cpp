// A local port forward on loopback against `ssh -L` through a throw-away
// sshd on 127.0.0.1 (its own port, host key and client key in a temp dir;
// nothing of /etc/ssh or ~/.ssh is used).
//
// Our forward runs through the controller's tunnels and the host's tunnels
// joined by the in-process session pipe of the tunnel tests: the session
// layer (encryption and the WebSocket between the two) is not part of this
// figure yet. ssh uses its default cipher, chacha20-poly1305@openssh.com.
//
//   forward_1GiB:  1 GiB into the forward, to a target that drains it and
//                  answers with the byte count; best of 3.
//   connects_2000: 2,000 connections one after another, 1 KiB echoed each;
//                  best of 3.
// Also runs ssh with aes128-gcm@openssh.com for 1 GiB (printed, no ratio).
// Ends with "ratio tunnel_vs_ssh <x>" and "ratio tunnel_connects_vs_ssh <x>".
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ratio_recorder.hpp"
#include "support/sshd.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/tunnel/session_pipe.hpp"
#include "zivara/tunnel/targets.hpp"

namespace {

using namespace wevi_zivara::tunnel;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kBulkBytes = 1ull << 30;
constexpr int kConnections = 2000;
constexpr std::size_t kEchoBytes = 1024;
constexpr auto kIoLimit = std::chrono::seconds(300);

// A loopback target served by a few threads, one connection each at a time.
class PoolTarget {
 public:
  explicit PoolTarget(void (*handler)(int)) {
    // Non-blocking, so that a worker that lost the race for a connection polls again.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0 && ::listen(fd_, 512) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i)
      workers_.emplace_back([this, handler] {
        for (;;) {
          pollfd p{fd_, POLLIN, 0};
          if (::poll(&p, 1, 200) < 0 || stop_.load()) return;
          if (!(p.revents & POLLIN)) continue;
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);  // blocking, unlike the listener
          if (c < 0) continue;
          handler(c);
          ::close(c);
        }
      });
  }
  ~PoolTarget() {
    stop_.store(true);
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

// Drains to end of input, then answers with the count (8 bytes, little end first).
void count_handler(int fd) {
  std::vector<char> buf(1 << 20);
  std::uint64_t n = 0;
  for (;;) {
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r <= 0) break;
    n += static_cast<std::uint64_t>(r);
  }
  wevi_test::write_all(fd, &n, sizeof n);
}

struct OpenPolicy final : HostPolicy {
  bool allows_zivara_terminal() override { return true; }
  LockState query_host_lock_state(std::string_view) override { return {}; }
  std::optional<std::string> check_mcp_permission(bool, std::string_view) override { return std::nullopt; }
  std::optional<std::string> check_controller_scope(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  void on_security_event(std::string_view, std::string_view, std::string_view) override {}
};

void bench_bulk(benchmark::State& state, std::uint16_t port) {
  const std::vector<char> chunk(1 << 20, 'z');
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int fd = wevi_test::connect_loopback(port);
    if (fd < 0) {
      state.SkipWithError("connect failed");
      break;
    }
    bool ok = true;
    for (std::uint64_t sent = 0; ok && sent < kBulkBytes; sent += chunk.size())
      ok = wevi_test::write_all(fd, chunk.data(), chunk.size());
    ::shutdown(fd, SHUT_WR);
    const std::string answer = wevi_test::read_n(fd, 8, kIoLimit);
    const auto t1 = Clock::now();
    ::close(fd);
    std::uint64_t got = 0;
    if (answer.size() == 8) std::memcpy(&got, answer.data(), 8);
    if (!ok || got != kBulkBytes) {
      state.SkipWithError("the target did not get the whole GiB");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBulkBytes));
}

void bench_connects(benchmark::State& state, std::uint16_t port) {
  std::string payload(kEchoBytes, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kConnections; ++i) {
      const int fd = wevi_test::connect_loopback(port);
      const bool ok = fd >= 0 && wevi_test::write_all(fd, payload.data(), payload.size()) &&
                      wevi_test::read_n(fd, payload.size(), kIoLimit) == payload;
      if (fd >= 0) ::close(fd);
      if (!ok) {
        state.SkipWithError("a connection did not echo its KiB");
        return;
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * kConnections);
}

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void add(const std::string& name, void (*fn)(benchmark::State&, std::uint16_t), std::uint16_t port) {
  benchmark::RegisterBenchmark(name.c_str(), fn, port)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(3)
      ->ComputeStatistics("best", min_of)
      ->Unit(benchmark::kMillisecond);
}

// The name Google Benchmark gives the best-of-3 row of `name`.
std::string best(const std::string& name) { return name + "/iterations:1/repeats:3/manual_time_best"; }

}  // namespace

int main(int argc, char** argv) {
  wevi_zivara::rt::keep_freed_memory_for_reuse();  // as the program does
  benchmark::Initialize(&argc, argv);
  PoolTarget counter(count_handler);
  PoolTarget echo(wevi_test::echo_handler);

  wevi_zivara::rt::Runtime rt(2);
  HostTunnelContext host;
  host.policy = std::make_shared<OpenPolicy>();
  host.session.session_id = "bench";
  host.session.e2ee_established = true;
  auto pipe = wevi_test::SessionPipe::create(rt.executor(), host);
  const auto open = [&](std::uint16_t target) -> std::uint16_t {
    auto f = pipe->client().open_local_port_forward_with_origin("", "", 0, "127.0.0.1", target, std::nullopt,
                                                                std::nullopt, false);
    if (!f) std::fprintf(stderr, "forward: %s\n", f.error().c_str());
    return f ? f->local_port : 0;
  };
  const std::uint16_t our_bulk = open(counter.port());
  const std::uint16_t our_echo = open(echo.port());
  if (our_bulk == 0 || our_echo == 0) return 1;
  add("forward_1GiB/tunnel", bench_bulk, our_bulk);
  add("connects_2000/tunnel", bench_connects, our_echo);

  wevi_bench::ThrowawaySshd sshd;
  if (sshd.ready()) {
    const std::uint16_t chacha_bulk = sshd.forward("chacha20-poly1305@openssh.com", counter.port());
    const std::uint16_t aes_bulk = sshd.forward("aes128-gcm@openssh.com", counter.port());
    const std::uint16_t chacha_echo = sshd.forward("chacha20-poly1305@openssh.com", echo.port());
    if (chacha_bulk) add("forward_1GiB/ssh_chacha20", bench_bulk, chacha_bulk);
    if (aes_bulk) add("forward_1GiB/ssh_aes128gcm", bench_bulk, aes_bulk);
    if (chacha_echo) add("connects_2000/ssh_chacha20", bench_connects, chacha_echo);
  } else {
    std::fprintf(stderr, "no sshd on loopback: the ssh figures are left out\n");
  }

  wevi_bench::RatioRecorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  for (const char* name : {"forward_1GiB/tunnel", "forward_1GiB/ssh_chacha20", "forward_1GiB/ssh_aes128gcm"})
    if (const auto ms = rec.time(best(name)))  // the runs are timed in milliseconds
      std::printf("%s: %.0f MiB/s (best of 3)\n", name, static_cast<double>(kBulkBytes) / (1 << 20) / (*ms / 1000));
  rec.print_ratio("tunnel_vs_ssh", best("forward_1GiB/ssh_chacha20"), best("forward_1GiB/tunnel"));
  rec.print_ratio("tunnel_connects_vs_ssh", best("connects_2000/ssh_chacha20"), best("connects_2000/tunnel"));
  return 0;
}
