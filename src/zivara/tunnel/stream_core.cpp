#include "zivara/tunnel/stream_core.hpp"

#include <algorithm>
#include <limits>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "proto/wire/opcode.hpp"

namespace wevi_zivara::tunnel {

using wevi_proto::wire::Bytes;
using wevi_proto::wire::Opcode;
using wevi_proto::wire::PacketWriter;

Bytes tunnel_data_packet(std::uint32_t stream_id, const std::uint8_t* data, std::size_t n) {
  // Appended, not sized first: the payload is not zero-filled before it is copied.
  Bytes out;
  out.reserve(5 + n);
  out.push_back(static_cast<std::uint8_t>(Opcode::TunnelData));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(stream_id >> (8 * i)));
  out.insert(out.end(), data, data + n);
  return out;
}

Bytes tunnel_ack_packet(std::uint32_t stream_id, std::uint32_t amount) {
  return PacketWriter(9).u8(static_cast<std::uint8_t>(Opcode::TunnelAck)).le(stream_id).le(amount).take();
}

Bytes tunnel_close_packet(std::uint32_t stream_id, std::uint8_t flags) {
  return PacketWriter(6).u8(static_cast<std::uint8_t>(Opcode::TunnelClose)).le(stream_id).u8(flags).take();
}

void add_credit(std::atomic<std::uint32_t>& credit, std::uint32_t amount) {
  std::uint32_t cur = credit.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint64_t sum = std::uint64_t{cur} + amount;
    const auto next = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, kCreditCap));
    if (credit.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) return;
  }
}

void sub_saturating(std::atomic<std::uint64_t>& v, std::uint64_t amount) {
  std::uint64_t cur = v.load(std::memory_order_relaxed);
  while (!v.compare_exchange_weak(cur, cur > amount ? cur - amount : 0, std::memory_order_acq_rel)) {
  }
}

asio::awaitable<void> Notify::wait() { co_await ch_.async_receive(asio::experimental::as_tuple(asio::use_awaitable)); }

bool InboundQueue::push(Inbound item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    items_.push_back(std::move(item));
  }
  notify_.notify();
  return true;
}

std::optional<Inbound> InboundQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  Inbound item = std::move(items_.front());
  items_.pop_front();
  return item;
}

asio::awaitable<std::optional<Inbound>> InboundQueue::pop() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        Inbound item = std::move(items_.front());
        items_.pop_front();
        co_return item;
      }
      if (closed_) co_return std::nullopt;
    }
    co_await notify_.wait();
  }
}

void InboundQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  notify_.notify();
}

std::optional<Inbound> InboundBatch::gather(Inbound first, InboundQueue& queue) {
  items_.clear();
  buffers_.clear();
  size_ = 0;
  accounted_ = 0;
  add(std::move(first));
  std::optional<Inbound> aside;
  while (size_ <= kBatchLimit) {
    auto more = queue.try_pop();
    if (!more) break;
    if (more->kind != Inbound::data) {
      aside = std::move(more);
      break;
    }
    add(std::move(*more));
  }
  for (const auto& item : items_) buffers_.push_back(asio::buffer(item.bytes));
  return aside;
}

void InboundBatch::add(Inbound item) {
  size_ += item.bytes.size();
  accounted_ += std::max<std::uint64_t>(item.bytes.size(), kLeastAccounted);
  items_.push_back(std::move(item));
}

namespace {

// An abort that came before the task's first step cancels nothing; the flag
// catches it.
asio::awaitable<void> unless_aborted(std::shared_ptr<TaskHandle> self, asio::awaitable<void> body) {
  if (self->aborted()) co_return;
  co_await std::move(body);
}

}  // namespace

void TaskHandle::start(asio::awaitable<void> body) {
  asio::co_spawn(strand_, unless_aborted(shared_from_this(), std::move(body)),
                 asio::bind_cancellation_slot(signal_->slot(), [self = shared_from_this()](std::exception_ptr) {
                   self->finished_.store(true, std::memory_order_release);
                 }));
}

void TaskHandle::abort() {
  aborted_.store(true, std::memory_order_release);
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->finished()) self->signal_->emit(asio::cancellation_type::terminal);
  });
}

}  // namespace wevi_zivara::tunnel
