#pragma once
// Socket-level pieces under the dialing: tuned sockets, the single tuned
// connect with its VPN bypass, the hard reset of race losers, and the guard
// that owns a connection while a race or handshake is undecided.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "zivara/rt/io_error.hpp"
#include "zivara/ws/addr/interfaces.hpp"
#include "zivara/ws/net_env.hpp"

namespace wevi_zivara::ws {

class BufferedReader;

inline constexpr int kSocketBufferBytes = 4194304;
// IP_UNICAST_IF, which glibc's headers may lack; its value is an interface
// index in network byte order.
inline constexpr int kIpUnicastIf = 50;

// No delay, 4 MiB buffers, IP_TOS 0x88, keepalive 15 s / 5 s; each option
// on its own, failures ignored. Set on a listening socket, the options pass to
// every connection it accepts (Linux copies them), with no calls per connection.
void configure_low_latency_tcp(asio::ip::tcp::socket& s);
void configure_low_latency_tcp(int fd);
// The web view's loopback frame socket: no delay and 4 MiB buffers only,
// failures ignored.
void tune_loopback_frame_socket(asio::ip::tcp::socket& s);

// Non-blocking IPv4 TCP socket with 4 MiB buffers; with a bind choice pinned
// by IP_UNICAST_IF and bound to its address (port 0). None when the socket
// cannot be created or bound.
std::optional<asio::ip::tcp::socket> build_tuned_v4_socket(asio::any_io_executor ex,
                                                           const std::optional<BindChoice>& bind);

// One TCP connect with a tuned socket. IPv4 targets on a physical LAN, or
// public ones while a TUN is active, go out pinned to the physical interface
// with a 120 ms head start over the VPN/system route. The stream returned is
// tuned by configure_low_latency_tcp.
asio::awaitable<rt::IoResult<asio::ip::tcp::socket>> connect_single_tuned_tcp_addr(asio::ip::tcp::endpoint target,
                                                                                   NetEnv env);

// VPN/proxy interface bind, then an unbound tuned socket, then the system's
// default socket; the last result is final.
asio::awaitable<rt::IoResult<asio::ip::tcp::socket>> connect_v4_fallback_virtual_or_os(asio::ip::tcp::endpoint target,
                                                                                       NetEnv env);

// Ends a connection with a reset (SO_LINGER 0) instead of an orderly close.
void abort_losing_tcp_stream(asio::ip::tcp::socket&& s);
// Resets the TCP or TLS connection under a handshake reader (TLS without a
// closing alert); a UDP stream is just dropped.
void abort_losing_ws_reader(BufferedReader&& r);

// Owns a value while a race or handshake is undecided. Dropped while armed,
// it runs the abort action on the value (a reset); after take() nothing
// happens to the value. Owned by one task at a time.
template <class T, class F>
class RacedSocketGuard {
 public:
  RacedSocketGuard(T value, F abort) : value_(std::move(value)), abort_(std::move(abort)) {}
  RacedSocketGuard(RacedSocketGuard&& o) noexcept : value_(std::move(o.value_)), abort_(std::move(o.abort_)) {
    o.value_.reset();
    o.abort_.reset();
  }
  RacedSocketGuard& operator=(RacedSocketGuard&& o) noexcept {
    if (this != &o) {
      fire();
      value_ = std::move(o.value_);
      abort_ = std::move(o.abort_);
      o.value_.reset();
      o.abort_.reset();
    }
    return *this;
  }
  RacedSocketGuard(const RacedSocketGuard&) = delete;
  RacedSocketGuard& operator=(const RacedSocketGuard&) = delete;
  ~RacedSocketGuard() { fire(); }

  T take() {
    abort_.reset();
    if (!value_) {
      std::fputs("raced socket guard already taken\n", stderr);
      std::abort();
    }
    T v = std::move(*value_);
    value_.reset();
    return v;
  }
  T& get() { return *value_; }

 private:
  void fire() {
    if (value_ && abort_) (*abort_)(std::move(*value_));
    value_.reset();
    abort_.reset();
  }
  std::optional<T> value_;
  std::optional<F> abort_;
};

using TcpGuard = RacedSocketGuard<asio::ip::tcp::socket, void (*)(asio::ip::tcp::socket&&)>;
inline TcpGuard guard_tcp(asio::ip::tcp::socket s) { return TcpGuard(std::move(s), &abort_losing_tcp_stream); }

}  // namespace wevi_zivara::ws
