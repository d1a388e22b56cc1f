// Helpers for running streams end to end: a runtime thread, an in-process
// UDP shim that drops, duplicates, reorders and delays datagrams between a
// controller and a host, the host side (our multiplexer with the acceptor
// plugged in), and byte patterns to send and check.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <map>
#include <queue>
#include <random>
#include <thread>

#include <asio/io_context.hpp>

#include "support/io_loop.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/udp_fast/mux_fixture.hpp"
#include "zivara/udp_stream/acceptor.hpp"
#include "zivara/udp_stream/client.hpp"

namespace wevi_test::ustream {

namespace us = wevi_zivara::udp_stream;
namespace rt = wevi_zivara::rt;
using asio::ip::udp;
using namespace std::chrono_literals;
using wevi_test::udp::eventually;
using wevi_test::udp::TestSocket;

inline udp::endpoint ep(const char* ip, std::uint16_t port) { return {asio::ip::make_address(ip), port}; }

// An io_context run by one thread of this process (`threads` more on request).
class TestLoop : public IoLoop {
 public:
  explicit TestLoop(int threads = 1) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([&io = io()] { rt::run_in_this_thread(io); });
  }
  asio::any_io_executor ex() { return io().get_executor(); }
};

// Forwards between controllers and one host on 127.0.0.1: a controller's
// datagram goes to the host, the host's to the controller that last sent
// with that stream (or connection) id.
class Shim {
 public:
  struct Options {
    double loss = 0, dup = 0, reorder = 0;
    std::chrono::microseconds delay{0};          // every datagram
    std::chrono::microseconds reorder_by{3000};  // extra hold of a reordered one
    std::uint32_t seed = 1;
  };
  Shim(udp::endpoint host, Options o) : host_(host), opt_(o), sock_(ep("127.0.0.1", 0)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~Shim() {
    stop_ = true;
    thread_.join();
  }
  udp::endpoint addr() const { return sock_.local(); }
  std::uint64_t dropped() const { return dropped_; }

 private:
  struct Held {
    std::chrono::steady_clock::time_point due;
    std::uint64_t order;
    us::Bytes d;
    udp::endpoint to;
    bool operator>(const Held& o) const { return due != o.due ? due > o.due : order > o.order; }
  };
  void loop() {
    std::mt19937 rng(opt_.seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::priority_queue<Held, std::vector<Held>, std::greater<>> held;
    std::map<std::uint64_t, udp::endpoint> controllers;
    std::uint64_t order = 0;
    us::Bytes buf(65536);
    const int fd = sock_.raw().native_handle();
    while (!stop_) {
      const auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.top().due <= now) {
        const auto& h = held.top();
        (void)::sendto(fd, h.d.data(), h.d.size(), 0, h.to.data(), static_cast<socklen_t>(h.to.size()));
        held.pop();
      }
      int wait = 5;
      if (!held.empty())
        wait = static_cast<int>(std::clamp<std::int64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(held.top().due - now).count(), 0, 5));
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, wait) <= 0) continue;
      for (;;) {
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
        if (n < 12) {
          if (n < 0) break;
          continue;
        }
        udp::endpoint from;
        std::memcpy(from.data(), &ss, sl);
        from.resize(sl);
        const std::uint64_t id = us::get_u64(buf.data() + 4);
        udp::endpoint to;
        if (from == host_) {
          auto it = controllers.find(id);
          if (it == controllers.end()) continue;
          to = it->second;
        } else {
          controllers[id] = from;
          to = host_;
        }
        if (u(rng) < opt_.loss) {
          ++dropped_;
          continue;
        }
        const int copies = u(rng) < opt_.dup ? 2 : 1;
        for (int c = 0; c < copies; ++c) {
          auto due = std::chrono::steady_clock::now() + opt_.delay;
          if (u(rng) < opt_.reorder) due += opt_.reorder_by;
          held.push({due, order++, us::Bytes(buf.begin(), buf.begin() + n), to});
        }
      }
    }
  }

  udp::endpoint host_;
  Options opt_;
  TestSocket sock_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> dropped_{0};
};

// Our host multiplexer on `ip`, its stream segments going to an acceptor.
struct HostSide {
  wevi_zivara::udp_fast::ActiveMuxSlot slot;
  std::shared_ptr<us::HostUdpStreamAcceptor> acceptor;
  std::optional<us::AcceptReceiver> accepted;
  std::shared_ptr<wevi_zivara::udp_fast::HostUdpMux> mux;

  HostSide(asio::any_io_executor ex, const char* ip = "127.0.0.1", const rt::Clock* clock = nullptr) {
    auto made = us::HostUdpStreamAcceptor::create(ex, clock);
    acceptor = made->first;
    accepted.emplace(std::move(made->second));
    auto env = wevi_test::udp::quiet_env(&rt::system_clock(), &slot);
    env.stream_datagram = [a = std::weak_ptr(acceptor)](auto d, const udp::endpoint& from, const auto& socket) {
      if (auto acc = a.lock()) acc->handle_datagram(d, from, socket);
    };
    mux = wevi_zivara::udp_fast::HostUdpMux::bind_matching_with_streams(ex, asio::ip::make_address(ip), 0, env);
  }
  ~HostSide() {
    if (mux) mux->stop();
  }
  udp::endpoint addr(const char* ip = "127.0.0.1") const { return ep(ip, mux->local_port()); }
};

inline std::uint8_t pattern_byte(std::size_t i, std::uint8_t seed) {
  return static_cast<std::uint8_t>(i * 131 + (i >> 11) + seed);
}

// Writes `total` pattern bytes in writes of up to `chunk`.
inline asio::awaitable<bool> write_pattern(us::UdpReliableStream& s, std::size_t total, std::uint8_t seed,
                                           std::size_t chunk = 100000) {
  us::Bytes buf(chunk);
  std::size_t done = 0;
  while (done < total) {
    const std::size_t n = std::min(chunk, total - done);
    for (std::size_t i = 0; i < n; ++i) buf[i] = pattern_byte(done + i, seed);
    std::size_t off = 0;
    while (off < n) {
      auto w = co_await s.write_some(asio::buffer(buf.data() + off, n - off));
      if (!w || *w == 0) co_return false;
      off += *w;
    }
    done += n;
  }
  s.wake_sender();
  co_return true;
}

// Reads `total` pattern bytes and then, with `until_end`, the end of the
// stream: empty when exactly that came, else what went wrong.
inline asio::awaitable<std::string> read_pattern(us::UdpReliableStream& s, std::size_t total, std::uint8_t seed,
                                                 bool until_end = true) {
  us::Bytes buf(65536);
  std::size_t got = 0;
  for (;;) {
    if (!until_end && got == total) co_return "";
    auto r = co_await s.read_some(asio::buffer(buf));
    if (!r) co_return "error after " + std::to_string(got) + " bytes: " + r.error().message;
    if (*r == 0) co_return got == total ? "" : "ended after " + std::to_string(got) + " of " + std::to_string(total);
    for (std::size_t i = 0; i < *r; ++i)
      if (buf[i] != pattern_byte(got + i, seed)) co_return "wrong byte at " + std::to_string(got + i);
    got += *r;
  }
}

inline bool driver_done(const us::SharedRecord& r) {
  return r->with([](us::StreamIoShared& s) { return s.driver_done; }).value_or(false);
}

}  // namespace wevi_test::ustream
