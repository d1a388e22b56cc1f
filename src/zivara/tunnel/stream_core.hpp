#pragma once
// Pieces shared by both sides of a tunnel stream: the credit constants, the
// packet layouts they send, a one-permit wake-up, an unbounded inbound queue
// and an abortable task.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/strand.hpp>

#include "proto/wire/bytes.hpp"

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

}  // namespace wevi_zivara::tunnel
