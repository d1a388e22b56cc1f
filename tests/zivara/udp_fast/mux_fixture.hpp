// A host multiplexer under test and a controller end made of a plain UDP
// socket with the session's key: our cipher, the real reassembler.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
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
    // Each datagram read comes with the kernel's receive stamp (see `last_arrival`).
    const int on = 1;
    (void)::setsockopt(s_.native_handle(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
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
    iovec iov{b.data(), b.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = from.data();
    msg.msg_namelen = static_cast<socklen_t>(from.capacity());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(s_.native_handle(), &msg, 0);
    if (n < 0) return std::nullopt;
    from.resize(msg.msg_namelen);
    b.resize(static_cast<std::size_t>(n));
    arrival_.reset();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        arrival_ =
            std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
      }
    return std::pair{std::move(b), from};
  }
  // The kernel's receive stamp of the datagram `recv` returned last: a test
  // that measures gaps between arrivals reads this, not the clock after
  // `recv`, which a busy machine can delay by a scheduling slice. (It comes
  // with the datagram: the socket's stamp query, SIOCGSTAMP, answers nothing
  // on a socket that has stamps delivered.) Until `arrival_stamps_on` holds,
  // the kernel may stamp a datagram only when it is read.
  std::chrono::system_clock::time_point last_arrival() {
    if (!arrival_) ADD_FAILURE() << "the last datagram came without a receive stamp";
    return arrival_.value_or(std::chrono::system_clock::now());
  }
  udp::socket& raw() { return s_; }

 private:
  asio::io_context io_;
  udp::socket s_;
  std::optional<std::chrono::system_clock::time_point> arrival_;
};

// The kernel turns arrival stamps on for the whole machine from a work item
// after the first socket asks for them (and off again after the last one has
// closed), which a busy machine runs late; until then a datagram is stamped
// when it is read. True once a datagram sent to `s` (bound on loopback) from
// a throw-away socket comes with a stamp from before its send returned
// (loopback delivers within the send); false if none did within `limit`.
// A test that measures arrivals at `s` calls this before the traffic starts.
inline bool arrival_stamps_on(TestSocket& s, std::chrono::milliseconds limit = 30s) {
  TestSocket from{udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  const std::uint8_t byte = 0;
  return wait_until(
      [&] {
        from.send(std::span(&byte, 1), s.local());
        const auto sent = std::chrono::system_clock::now();
        return s.recv(1s) && s.last_arrival() <= sent;
      },
      limit);
}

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
