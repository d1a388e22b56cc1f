#pragma once
// The sending side of a session's stream, shared by the writer task and the
// client's packet senders. While the writer waits with nothing in hand on a
// plain socket, a sender seals its packet and writes it itself: a keystroke
// then leaves on the caller's thread, without waking the writer's. In every
// other case the packet goes to queue 1 as before.
//
// Order stays one: a sender writes only while the writer is parked and
// queue 1 is empty, under the wire's lock, which the writer takes to leave
// its wait before it seals or writes anything. What a direct write leaves
// (a full socket buffer) is kept here and written by the writer first.
//
// It also carries the end of an orderly close: `disconnect` marks the Close
// it queues, so that the writer, once stopped, still writes queue 1 up to
// that Close (the input queued before it included), and anyone may wait
// for the writer to be done.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "zivara/client/client.hpp"
#include "zivara/e2ee/half_cipher.hpp"
#include "zivara/ws/stream.hpp"

namespace wevi_zivara::client {

// A pointer packet (type 0x06, 11 bytes): the writer merges queued moves.
inline bool is_pointer_packet(std::span<const std::uint8_t> p) { return p.size() == 11 && p[0] == 0x06; }

class SendWire {
 public:
  SendWire(e2ee::WrpE2eeHalfCipher cipher, std::shared_ptr<ws::WsStream> stream);

  // The writer's cipher; it may use it only while it is not parked.
  e2ee::WrpE2eeHalfCipher& cipher() { return cipher_; }

  // Writes `packet` now when the writer is parked and `q1` holds nothing;
  // false: the caller queues it. An input packet written here is counted on
  // `fence`. A part the socket did not take is left for the writer, which a
  // Resume item on `q1` wakes.
  bool try_send_now(std::span<const std::uint8_t> packet, bool input, const rt::QueueSender<OutboundItem>& q1,
                    InputOrderFence& fence);

  // The writer is about to wait with nothing in hand: senders may write.
  void park();
  // The writer's wait is over: senders queue again. The bytes a direct write
  // left, which the writer writes before anything else.
  std::vector<std::uint8_t> unpark();
  // The writer has ended: senders queue (and fail) from now on, and the
  // stream is let go.
  void close();

  // A Close is on queue 1 behind what the session is to send before it ends.
  void mark_close_queued();
  bool close_queued() const;
  // True once the writer has ended; false when `deadline` came first.
  bool wait_closed(std::chrono::steady_clock::time_point deadline);

 private:
  mutable std::mutex mutex_;
  std::condition_variable closed_cv_;
  e2ee::WrpE2eeHalfCipher cipher_;
  std::shared_ptr<ws::WsStream> stream_;  // let go at the close: the stream ends with its tasks
  const bool plain_socket_;
  bool parked_ = false;
  bool closed_ = false;
  bool close_queued_ = false;
  std::vector<std::uint8_t> rest_;
  std::vector<std::uint8_t> sealed_, frame_;
};

}  // namespace wevi_zivara::client
