#pragma once
// The stream driver: cuts written bytes into DATA segments, keeps up to 64
// in flight, retransmits on a 20 ms tick and on selective acknowledgements,
// reassembles the peer's segments in order, acknowledges each at once,
// keeps the path alive and ends the stream.
//
// `StreamDriverCore` is the protocol without I/O or waiting: every step
// takes the time it runs at, and datagrams leave through a send function.
// `spawn_stream_driver` runs one as a task fed by an inbox and a tick.
//
// Closing: after the handle is released the driver still delivers what is
// queued and in flight, then sends FIN and repeats it on the retransmission
// schedule until the peer's FIN arrives, at most 10 s. (Any segment heard
// after the FIN proves nothing: a delayed acknowledgement sent before the
// FIN arrived looks the same, and the peer would never learn of the end.)
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/udp.hpp>

#include "zivara/rt/clock.hpp"
#include "zivara/udp_stream/segment.hpp"
#include "zivara/udp_stream/stream.hpp"

namespace wevi_zivara::udp_stream {

inline constexpr std::size_t kMaxInFlight = 64;
inline constexpr std::size_t kMaxOutOfOrder = 96;
inline constexpr auto kTickInterval = std::chrono::milliseconds(20);
inline constexpr auto kSilenceLimit = std::chrono::seconds(35);
inline constexpr auto kRetransmitLimit = std::chrono::seconds(10);
inline constexpr auto kKeepAlive = std::chrono::seconds(8);
inline constexpr auto kFastRetransmitGap = std::chrono::milliseconds(12);
inline constexpr const char* kTimedOutText = "UDP reliable stream timed out";
inline constexpr const char* kRetransmitLimitText = "UDP reliable stream retransmit limit exceeded";

// 32, 64, 128, 256 ms, then 360 ms for every later retransmission.
std::chrono::milliseconds retransmit_timeout(std::uint8_t retries);

struct SentSeg {
  Bytes payload;
  rt::MonoTime first_sent, last_sent;
  std::uint32_t seq = 0;
  bool sacked = false;
  std::uint8_t retries = 0, skips = 0;
};

class StreamDriverCore {
 public:
  using Send = std::function<void(ByteView)>;
  StreamDriverCore(std::uint64_t stream_id, std::uint8_t direction, bool connected, SharedPeer peer,
                   SharedRecord record, Send send, rt::MonoTime now);

  // Loop steps 1 to 3 (write side, pending ACK, end checks). True once ended.
  bool pump(rt::MonoTime now);
  void on_event(const udp::endpoint& from, InboundSegEvent ev, rt::MonoTime now);
  // The 20 ms tick. True once ended.
  bool on_tick(rt::MonoTime now);
  // Ends the stream: end of input, the error text (if any) into the record,
  // both wake-ups. Idempotent; sends nothing.
  void finish(std::optional<std::string> error);

  bool ended() const { return ended_; }
  std::uint32_t next_send() const { return next_send_; }
  std::uint32_t next_expected() const { return next_expected_; }
  std::size_t in_flight() const { return inflight_.size(); }
  std::size_t out_of_order() const { return ooo_.size(); }
  bool fin_sent() const { return fin_sent_; }
  std::uint32_t sack_bits() const;

 private:
  void process_ack(std::uint32_t ack, std::uint32_t sack, rt::MonoTime now);
  void on_data(const udp::endpoint& from, DataEvent& d, rt::MonoTime now);
  void on_fin(std::uint32_t seq);
  // Moves stored segments from next expected on into the read buffer while
  // they fit; end of input once the peer's FIN is reached.
  void deliver_stored(StreamIoShared& s);
  void follow(const udp::endpoint& from);
  void send_data(const SentSeg& s, std::uint32_t sack);
  void send_ack(rt::MonoTime now);
  void send_fin(rt::MonoTime now);

  std::uint64_t id_;
  std::uint8_t dir_;
  bool connected_;
  SharedPeer peer_;
  SharedRecord record_;
  Send send_;
  std::uint32_t next_send_ = 0, next_expected_ = 0;
  std::optional<std::uint32_t> peer_fin_;
  bool fin_sent_ = false, ack_pending_ = false, ended_ = false;
  // FIN repetition after release: first and last send, count.
  rt::MonoTime fin_first_{}, fin_last_{};
  std::uint8_t fin_retries_ = 0;
  std::deque<SentSeg> inflight_;
  std::map<std::uint32_t, Bytes> ooo_;
  rt::MonoTime last_received_, last_sent_;
};

struct DriverParams {
  std::uint64_t stream_id = 0;
  std::uint8_t direction = kDirHost;
  bool connected = false;
  std::shared_ptr<udp::socket> socket;
  SharedPeer peer;
  SharedRecord record;
  std::shared_ptr<WakeSignal> signal;
  std::shared_ptr<SegmentInbox> inbox;  // the driver is its only receiver
  std::function<void()> on_end;         // called once when the driver ends
  const rt::Clock* clock = nullptr;     // system clock when null
};

// Starts the driver as a detached task on the socket's executor.
void spawn_stream_driver(DriverParams p);

// The send routine: a non-blocking send on a connected socket, else a
// send-to the shared peer (then a plain send when that fails). Failures
// are ignored.
void send_segment(udp::socket& socket, bool connected, const SharedPeer& peer, ByteView d);

}  // namespace wevi_zivara::udp_stream
