#pragma once
// The controller's side of the reliable stream: opening it to a host's UDP
// address (a hole-punched socket when one was stashed for that address,
// else a fresh one), the SYN and cookie exchange within a budget, and the
// receive task that splits the socket's datagrams into the stream's
// segments and the session's fast-path datagrams.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>
#include <asio/ip/udp.hpp>

#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/rt/io_error.hpp"
#include "zivara/udp_stream/bounded_queue.hpp"
#include "zivara/udp_stream/stream.hpp"
#include "zivara/ws/stream.hpp"

namespace wevi_zivara::udp_stream {

inline constexpr std::size_t kFastQueueBound = 1024;
inline constexpr std::size_t kMaxPunchedSockets = 32;
inline constexpr auto kPunchedStale = std::chrono::seconds(12);

// Whole fast-path datagrams (types outside 16 to 21), header included.
using FastReceiver = BoundedReceiver<Bytes>;

// The stream's socket and peer, shared with the controller client's fast
// path, which takes the fast-path datagrams once.
class SharedClientUdpTransport {
 public:
  SharedClientUdpTransport(udp::endpoint peer, std::shared_ptr<udp::socket> socket, FastReceiver rx)
      : peer_(peer), socket_(std::move(socket)), fast_("UDP fast receiver lock", std::move(rx)) {}
  // The fast-path receiver; none when already taken or the lock failed.
  std::optional<FastReceiver> take_fast_rx();
  const udp::endpoint& peer() const { return peer_; }
  const std::shared_ptr<udp::socket>& socket() const { return socket_; }

 private:
  udp::endpoint peer_;
  std::shared_ptr<udp::socket> socket_;
  rt::Guarded<std::optional<FastReceiver>> fast_;
};

// Opens a stream to the host within `budget`. Errors: the system's for the
// socket set-up; timed out "UDP P2P stream handshake timed out (<peer>)";
// connection refused "UDP P2P stream refused by host (<peer>)" when the host
// has no room. Runs on the calling coroutine's executor, where the stream's
// tasks live too.
asio::awaitable<rt::IoResult<std::shared_ptr<UdpReliableStream>>> connect_udp_reliable_stream(
    udp::endpoint peer, std::chrono::steady_clock::duration budget, const rt::Clock* clock = nullptr);

// Makes "udp://" endpoints of the WebSocket client open this stream.
void install_udp_stream_connector();

// The controller transport under a WebSocket stream opened that way (also
// inside a metered wrapper); none for any other stream.
std::shared_ptr<SharedClientUdpTransport> client_udp_transport_of(ws::WsStream& stream);

// Sockets the smart connect punched towards hosts, reused by the next
// connect: at most 32, each offered for 12 s.
class PunchedSocketList {
 public:
  explicit PunchedSocketList(const rt::Clock& clock = rt::system_clock()) : clock_(clock) {}
  // Replaces an entry for exactly this address; evicts the oldest beyond 32.
  void stash(const udp::endpoint& peer, std::shared_ptr<udp::socket> socket);
  // The newest for exactly this address, else the newest for its IP address.
  std::shared_ptr<udp::socket> take(const udp::endpoint& peer);
  std::size_t size() const;
  // Closes every socket held.
  void clear();

 private:
  struct Entry {
    udp::endpoint peer;
    std::shared_ptr<udp::socket> socket;
    rt::MonoTime at;
  };
  void drop_stale(std::deque<Entry>& l, rt::MonoTime now) const;
  const rt::Clock& clock_;
  rt::Guarded<std::deque<Entry>> list_{"punched socket list lock"};
};

// The list of one I/O context, which holds the sockets punched on it: a socket
// only works on the context it was opened on, and it must end before that
// context's reactor does. The list is a service of the context and lets its
// sockets go as the context shuts down.
PunchedSocketList& punched_client_sockets(asio::execution_context& context);
// Into the list of the socket's own context.
void stash_punched_client_socket(const udp::endpoint& peer, std::shared_ptr<udp::socket> socket);
std::shared_ptr<udp::socket> take_punched_client_socket(asio::execution_context& context, const udp::endpoint& peer);

}  // namespace wevi_zivara::udp_stream
