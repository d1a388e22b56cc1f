#pragma once
// Pieces shared by both sides of a tunnel stream: the credit constants, the
// packet layouts they send, a one-permit wake-up, an unbounded inbound queue,
// the batch of queued data one socket write takes, and an abortable task.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>

#include "proto/wire/bytes.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::tunnel {

inline constexpr std::uint32_t kInitialCredit = 524'288;
inline constexpr std::uint32_t kCreditCap = 2'097'152;
inline constexpr std::uint64_t kInboundLimit = 2'097'152;
inline constexpr std::uint64_t kLeastAccounted = 256;
inline constexpr std::size_t kReadChunk = 32'768;
inline constexpr std::size_t kBatchLimit = 131'071;
inline constexpr std::size_t kMaxStreams = 64;

// A registered stream's send credit and the inbound bytes it holds unwritten.
struct StreamWindow {
  std::uint32_t credit = 0;
  std::uint64_t inbound_pending = 0;
};

wevi_proto::wire::Bytes tunnel_data_packet(std::uint32_t stream_id, const std::uint8_t* data, std::size_t n);
wevi_proto::wire::Bytes tunnel_ack_packet(std::uint32_t stream_id, std::uint32_t amount);
wevi_proto::wire::Bytes tunnel_close_packet(std::uint32_t stream_id, std::uint8_t flags);

// credit = min(credit + amount, cap) without overflow.
void add_credit(std::atomic<std::uint32_t>& credit, std::uint32_t amount);
// v = v - amount, saturating at 0.
void sub_saturating(std::atomic<std::uint64_t>& v, std::uint64_t amount);

// Wakes one waiter; a wake-up with nobody waiting is kept (one permit).
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : ch_(ex, 1) {}
  void notify() { ch_.try_send(std::error_code{}, true); }
  asio::awaitable<void> wait();

 private:
  asio::experimental::concurrent_channel<void(std::error_code, bool)> ch_;  // asio 1.22 cannot build void(error_code)
};

// What the packet handlers hand to the half that writes a TCP connection.
struct Inbound {
  enum Kind { data, half_close, abort } kind = data;
  wevi_proto::wire::Bytes bytes;
};

// Unbounded first-in first-out queue with one waiting consumer; pushing
// never blocks. Closing it (all senders gone) ends the consumer once drained.
class InboundQueue {
 public:
  explicit InboundQueue(asio::any_io_executor ex) : notify_(ex) {}
  bool push(Inbound item);
  std::optional<Inbound> try_pop();
  // The next item; none once closed and empty.
  asio::awaitable<std::optional<Inbound>> pop();
  void close();

 private:
  std::mutex mutex_;
  std::deque<Inbound> items_;
  bool closed_ = false;
  Notify notify_;
};

// The data items one socket write takes: the first and those queued behind
// it while the total stays within the batch limit. Its vectors are kept from
// one batch to the next.
class InboundBatch {
 public:
  // Takes `first` (data) and the data queued behind it; returns the item
  // that is not data if one ended the run, to be acted on after the write.
  std::optional<Inbound> gather(Inbound first, InboundQueue& queue);
  const std::vector<asio::const_buffer>& buffers() const { return buffers_; }
  // The bytes to write, and what they count against the inbound limit.
  std::size_t size() const { return size_; }
  std::uint64_t accounted() const { return accounted_; }

 private:
  void add(Inbound item);

  std::vector<Inbound> items_;
  std::vector<asio::const_buffer> buffers_;
  std::size_t size_ = 0;
  std::uint64_t accounted_ = 0;
};

// A task on a strand of its own that another thread can abort: aborting
// emits a terminal cancellation on the task's strand, so its pending waits
// end and it unwinds.
class TaskHandle : public std::enable_shared_from_this<TaskHandle> {
 public:
  using Strand = asio::strand<asio::any_io_executor>;
  explicit TaskHandle(asio::any_io_executor ex) : strand_(asio::make_strand(ex)) {}
  // A task that shares another's strand (two tasks on one socket).
  explicit TaskHandle(Strand strand) : strand_(std::move(strand)) {}
  const Strand& strand() const { return strand_; }
  // Held by shared_ptr; the running task keeps its handle alive.
  void start(asio::awaitable<void> body);
  void abort();
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  bool aborted() const { return aborted_.load(std::memory_order_acquire); }

 private:
  Strand strand_;
  std::shared_ptr<asio::cancellation_signal> signal_ = std::make_shared<asio::cancellation_signal>();
  std::atomic<bool> finished_{false};
  std::atomic<bool> aborted_{false};
};

// One side's registered streams by id. A stream type has `credit`, `wake`,
// `inbound_pending` and `inbound` members.
template <class Stream>
using StreamTable = rt::Guarded<std::map<std::uint32_t, std::shared_ptr<Stream>>>;

// A registered stream's window; none when the id is not registered.
template <class Stream>
std::optional<StreamWindow> stream_window_of(const StreamTable<Stream>& table, std::uint32_t id) {
  return table
      .read([&](const auto& m) -> std::optional<StreamWindow> {
        const auto it = m.find(id);
        if (it == m.end()) return std::nullopt;
        return StreamWindow{it->second->credit.load(), it->second->inbound_pending.load()};
      })
      .value_or(std::nullopt);
}

// The peer's acknowledgement: more send credit, and the stream's writer wakes.
template <class Stream>
void credit_stream(StreamTable<Stream>& table, std::uint32_t id, std::uint32_t amount) {
  if (amount == 0) return;
  (void)table.with([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    add_credit(it->second->credit, amount);
    it->second->wake.notify();
  });
}

// The peer's bytes for a stream, queued for its writer (`on_queued(stream)`
// runs under the table lock). A stream that would hold more than its inbound
// limit is taken out of the table and returned: the peer ignored its credit,
// so the caller aborts it and sends the close.
template <class Stream, class OnQueued>
std::shared_ptr<Stream> queue_inbound_or_take(StreamTable<Stream>& table, std::uint32_t id,
                                              wevi_proto::wire::ByteView bytes, OnQueued on_queued) {
  std::shared_ptr<Stream> overrun;
  if (bytes.empty()) return overrun;
  (void)table.with([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    auto& s = *it->second;
    const std::uint64_t add = std::max<std::uint64_t>(bytes.size(), kLeastAccounted);
    if (s.inbound_pending.fetch_add(add) + add <= kInboundLimit) {
      on_queued(s);
      s.inbound.push(Inbound{Inbound::data, wevi_proto::wire::Bytes(bytes.begin(), bytes.end())});
      return;
    }
    overrun = std::move(it->second);
    m.erase(it);
  });
  return overrun;
}

// The peer's close: an abort (flag 2) takes the stream out of the table and
// returns it; a half close (flag 1) is queued for its writer.
template <class Stream>
std::shared_ptr<Stream> apply_inbound_close(StreamTable<Stream>& table, std::uint32_t id, std::uint8_t flags) {
  std::shared_ptr<Stream> removed;
  (void)table.with([&](auto& m) {
    auto it = m.find(id);
    if (it == m.end()) return;
    if (flags & 2) {
      removed = std::move(it->second);
      m.erase(it);
    } else if (flags & 1) {
      it->second->inbound.push(Inbound{Inbound::half_close, {}});
    }
  });
  return removed;
}

}  // namespace wevi_zivara::tunnel
