#pragma once
// The host's side of opening reliable streams: a stateless SYN cookie
// exchange, the table of live streams (at most 64, at most 8 from one IP
// address), the routing of later segments to each stream's driver, and the
// hand-over of each new stream through the accept queue (at most 64
// waiting) to the session server, which runs the WebSocket upgrade on it.
//
// The multiplexer calls `handle_datagram` from its receive loop for every
// segment (types 16 to 21); it never waits and every outcome is silent.
//
// A cookie has no time in it, so a copy of an accepted SYN that arrives
// after its stream has ended (held back or duplicated on the way) is as
// valid as the first. The ids of streams that ended in the last 60 s (at
// most 1,024) are kept, and such a SYN is refused instead of opening the
// stream again: a second stream would wait in the accept queue for a
// controller that has gone, and hold a place for 35 s.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"
#include "zivara/udp_stream/bounded_queue.hpp"
#include "zivara/udp_stream/stream.hpp"

namespace wevi_zivara::udp_stream {

inline constexpr std::size_t kMaxLiveStreams = 64;
inline constexpr std::size_t kMaxStreamsPerAddress = 8;
inline constexpr std::size_t kAcceptQueueBound = 64;
inline constexpr std::size_t kEndedIdsKept = 1024;
inline constexpr auto kEndedIdMemory = std::chrono::seconds(60);

struct AcceptedStream {
  std::shared_ptr<UdpReliableStream> stream;
  udp::endpoint peer;  // the controller's address as seen here
};

// The hand-over to the session server; dropping the receiver releases every
// stream still waiting. `pop()` gives none once the acceptor is gone.
using AcceptQueue = BoundedQueue<AcceptedStream>;
using AcceptReceiver = BoundedReceiver<AcceptedStream>;

class HostUdpStreamAcceptor : public std::enable_shared_from_this<HostUdpStreamAcceptor> {
 public:
  // The acceptor with a fresh cookie secret, and the receiving end of its
  // accept queue. `ex` wakes the receiver; drivers run on the executor of
  // the socket their SYN came in on. None when the secure random source
  // fails.
  static std::optional<std::pair<std::shared_ptr<HostUdpStreamAcceptor>, AcceptReceiver>> create(
      asio::any_io_executor ex, const rt::Clock* clock = nullptr);
  ~HostUdpStreamAcceptor();

  void handle_datagram(ByteView d, const udp::endpoint& from, const std::shared_ptr<udp::socket>& socket);
  // First 12 bytes of SHA-256(secret | id LE | source port LE | source IP).
  Cookie compute_syn_cookie(std::uint64_t stream_id, const udp::endpoint& from) const;
  std::size_t live_streams() const;

 private:
  struct Slot {
    InboxSender inbox;
    asio::ip::address source;
  };
  struct StreamTable {
    std::unordered_map<std::uint64_t, Slot> live;
    std::deque<std::pair<std::uint64_t, rt::MonoTime>> ended;  // oldest first
    void forget_old(rt::MonoTime now);
    void note_ended(std::uint64_t id, rt::MonoTime now);
    bool ended_lately(std::uint64_t id, rt::MonoTime now);
  };
  using Table = rt::Guarded<StreamTable>;

  HostUdpStreamAcceptor(std::shared_ptr<AcceptQueue> q, const rt::Clock* clock) : queue_(std::move(q)), clock_(clock) {}
  void handle_syn(ByteView d, const udp::endpoint& from, const std::shared_ptr<udp::socket>& socket);
  void start_stream(std::uint64_t id, const udp::endpoint& from, const std::shared_ptr<udp::socket>& socket);
  const rt::Clock& clock() const { return clock_ ? *clock_ : rt::system_clock(); }

  std::shared_ptr<Table> table_ = std::make_shared<Table>("UDP stream table lock");
  std::shared_ptr<AcceptQueue> queue_;
  const rt::Clock* clock_;
  std::array<std::uint8_t, 32> secret_{};
};

}  // namespace wevi_zivara::udp_stream
