// A host multiplexer under test and a controller end made of a plain UDP
// socket with the session's key: our cipher, the real reassembler.
#pragma once

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "support/netns.hpp"
#include "support/peers.hpp"
#include "zivara/rt/runtime.hpp"
#include "zivara/udp_fast/mux.hpp"

namespace wevi_test::udp {

namespace uf = wevi_zivara::udp_fast;
using asio::ip::udp;
using namespace std::chrono_literals;

// A process-independent environment: no STUN, no preflight traffic, an
// active slot of the test's own.
inline uf::MuxEnv quiet_env(const wevi_zivara::rt::Clock* clock, uf::ActiveMuxSlot* slot, bool fec_enabled = true) {
  uf::MuxEnv env;
  env.clock = clock;
  env.active_slot = slot;
  env.profile = [fec_enabled] {
    wevi_proto::policy::DynamicNetworkProfile p;
    p.fec_enabled = fec_enabled;
    p.enable_stun_discovery = false;
    p.stun_servers.clear();
    return p;
  };
  env.preflight = [] { return wevi_zivara::preflight::UdpPreflightReport{}; };
  return env;
}

// A blocking UDP socket with deadline-bound receives.
class TestSocket {
 public:
  explicit TestSocket(const udp::endpoint& bind_at) : io_(), s_(io_) {
    s_.open(bind_at.protocol());
    s_.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024));
    // The kernel stamps each datagram as it arrives only once stamps are on;
    // without this the first one read would be stamped when it is read.
    const int on = 1;
    (void)::setsockopt(s_.native_handle(), SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    s_.bind(bind_at);
  }
  udp::endpoint local() const { return s_.local_endpoint(); }
  // Sends only to loopback, or from a thread inside a test namespace.
  void send(std::span<const std::uint8_t> d, const udp::endpoint& to) {
    if (!netns::safe_target(to.address())) {
      ADD_FAILURE() << "refusing to send to " << to.address().to_string() << " from the root namespace";
      return;
    }
    s_.send_to(asio::buffer(d.data(), d.size()), to);
  }
  // The next datagram before the deadline, with its source.
  std::optional<std::pair<uf::Bytes, udp::endpoint>> recv(std::chrono::milliseconds within = 30s) {
    pollfd p{s_.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
    uf::Bytes b(65536);
    udp::endpoint from;
    std::error_code ec;
    const std::size_t n = s_.receive_from(asio::buffer(b), from, 0, ec);
    if (ec) return std::nullopt;
    b.resize(n);
    return std::pair{std::move(b), from};
  }
  // When the kernel took in the datagram `recv` returned last: a test that
  // measures gaps between arrivals reads this, not the clock after `recv`,
  // which a busy machine can delay by a scheduling slice.
  std::chrono::system_clock::time_point last_arrival() {
    timeval tv{};
    if (::ioctl(s_.native_handle(), SIOCGSTAMP, &tv) != 0) return std::chrono::system_clock::now();
    return std::chrono::system_clock::time_point(std::chrono::seconds(tv.tv_sec) +
                                                 std::chrono::microseconds(tv.tv_usec));
  }
  udp::socket& raw() { return s_; }

 private:
  asio::io_context io_;
  udp::socket s_;
};

// Waits until `pred` holds or 30 s have passed.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 30s) {
  return wait_until(std::move(pred), limit);
}

inline uf::Key32 key_of(std::uint8_t seed) {
  uf::Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i);
  return k;
}

inline std::vector<std::uint8_t> ping_payload(std::uint64_t clock_ms, std::uint8_t flag) {
  std::vector<std::uint8_t> p(9);
  uf::put_u64(p.data(), clock_ms);
  p[8] = flag;
  return p;
}

}  // namespace wevi_test::udp
