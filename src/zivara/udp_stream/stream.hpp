#pragma once
// The two halves of a reliable stream meet here: the shared record
// (`StreamIoShared`, under one lock), the driver's wake-up signal, the
// driver's bounded inbox of parsed segments, and the handle the WebSocket
// layer reads and writes (`UdpReliableStream`).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "zivara/rt/guarded.hpp"
#include "zivara/udp_stream/byte_ring.hpp"
#include "zivara/udp_stream/segment.hpp"
#include "zivara/udp_stream/wake_signal.hpp"
#include "zivara/ws/stream.hpp"

namespace wevi_zivara::udp_stream {

using asio::ip::udp;

inline constexpr std::size_t kReadBufferLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kWriteQueueLimit = 512 * 1024;
inline constexpr std::size_t kInboxBound = 1024;

struct StreamIoShared {
  ByteRing read_buf;
  ByteRing write_q;
  std::optional<std::string> error;
  std::function<void()> reader_wake, writer_wake;  // each called once, then cleared
  bool end_of_input = false;
  bool write_finished = false;
  bool closed = false;
  bool driver_done = false;  // the driver has ended; its socket readers may stop

  static std::shared_ptr<rt::Guarded<StreamIoShared>> create();
  void wake_reader();
  void wake_writer();
};
using SharedRecord = std::shared_ptr<rt::Guarded<StreamIoShared>>;
using SharedPeer = std::shared_ptr<rt::Guarded<udp::endpoint>>;

// Parsed segments for one driver, at most 1,024 waiting (more are dropped
// like lost datagrams). Closed for the driver once every sender is gone.
class SegmentInbox {
 public:
  using Item = std::pair<udp::endpoint, InboundSegEvent>;
  explicit SegmentInbox(std::shared_ptr<WakeSignal> s) : signal_(std::move(s)) {}
  bool push(Item item);
  std::optional<Item> try_pop();
  // Empty with no sender left.
  bool finished() const;
  // The driver has stopped taking items: pushes fail from now on.
  void close_receiving();
  void add_sender();
  void drop_sender();

 private:
  mutable std::mutex m_;
  std::deque<Item> items_;
  std::size_t senders_ = 0;
  bool receiver_gone_ = false;
  std::shared_ptr<WakeSignal> signal_;
};

// A sending end of an inbox; copies count as further senders.
class InboxSender {
 public:
  explicit InboxSender(std::shared_ptr<SegmentInbox> in) : in_(std::move(in)) {
    if (in_) in_->add_sender();
  }
  InboxSender(const InboxSender& o) : InboxSender(o.in_) {}
  InboxSender(InboxSender&& o) noexcept : in_(std::move(o.in_)) {}
  InboxSender& operator=(InboxSender o) noexcept {
    std::swap(in_, o.in_);
    return *this;
  }
  ~InboxSender() {
    if (in_) in_->drop_sender();
  }
  bool push(SegmentInbox::Item item) const { return in_ && in_->push(std::move(item)); }

 private:
  std::shared_ptr<SegmentInbox> in_;
};

class SharedClientUdpTransport;

// The byte-stream handle. Destroying it releases the stream: the driver
// delivers what is queued and in flight, then sends FIN.
class UdpReliableStream final : public ws::ReliableByteStream {
 public:
  UdpReliableStream(udp::endpoint peer, SharedRecord record, std::shared_ptr<WakeSignal> signal,
                    std::shared_ptr<SharedClientUdpTransport> transport = nullptr);
  ~UdpReliableStream() override;
  UdpReliableStream(const UdpReliableStream&) = delete;
  UdpReliableStream& operator=(const UdpReliableStream&) = delete;

  // 0 bytes: end of stream. Buffered bytes come before an error or the end.
  asio::awaitable<rt::IoResult<std::size_t>> read_some(asio::mutable_buffer buf) override;
  asio::awaitable<rt::IoResult<std::size_t>> write_some(asio::const_buffer buf) override;
  // Flush: the driver sends what is queued; does not wait for acknowledgements.
  void wake_sender() override { signal_->notify(); }
  // The release below without giving up the handle: a waiting read ends
  // and a waiting write fails at once.
  void shutdown() override;

  const udp::endpoint& peer() const { return peer_; }
  // Present on the controller side only.
  const std::shared_ptr<SharedClientUdpTransport>& client_transport() const { return transport_; }
  const SharedRecord& record() const { return record_; }

 private:
  udp::endpoint peer_;
  SharedRecord record_;
  std::shared_ptr<WakeSignal> signal_;
  std::shared_ptr<SharedClientUdpTransport> transport_;
  std::shared_ptr<WakeSignal> read_waker_, write_waker_;
};

}  // namespace wevi_zivara::udp_stream
