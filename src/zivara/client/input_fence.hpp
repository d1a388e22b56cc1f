// When input may leave the session's WebSocket for the UDP control path
// without overtaking input the WebSocket still carries (a click after a
// Ctrl key-up must not reach the host before that key-up).
//
// Proof of delivery is the host's Pong: the host handles the frames of its
// WebSocket in order and answers a Ping only after everything written before
// it has been dispatched, so a Pong to a Ping written after the last input
// packet shows that all of it has arrived. The writer's heartbeat Pings serve;
// nothing extra goes on the wire.
//
// Counting: senders count an input packet before they queue it, the writer
// counts each one it has written and notes that count with every Ping; the
// k-th Pong answers a Ping numbered k or later (a peer may answer only the
// newest of several), so taking the k-th Ping's count never claims too much.
// Threads: senders, the writer and the reader may call at the same time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace wevi_zivara::client {

class InputOrderFence {
 public:
  // A sender is about to queue one input packet on the session.
  void queued() { queued_.fetch_add(1); }
  // The writer has written `n` input packets (merged pointer packets count
  // each one queued).
  void written(std::uint64_t n);
  // The writer is about to write a Ping.
  void ping_written();
  // The reader got a Pong.
  void pong_received();
  // Every input packet queued so far has been answered by a Pong.
  bool settled() const { return confirmed_.load() >= queued_.load(); }

  // Pings whose counts are kept while unanswered; a Pong for an older one
  // (its slot reused) confirms nothing.
  static constexpr std::size_t kUnansweredPings = 64;

 private:
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> confirmed_{0};
  std::mutex mutex_;
  std::uint64_t written_ = 0;
  std::uint64_t pings_ = 0;
  std::uint64_t pongs_ = 0;
  std::array<std::uint64_t, kUnansweredPings> written_at_ping_{};
};

}  // namespace wevi_zivara::client
