#include "zivara/ws/recv_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace wevi_zivara::ws {

void RecvBuffer::consume(std::size_t n) {
  head_ += std::min(n, size());
  if (head_ == tail_) {
    head_ = tail_ = 0;
    if (capacity_ > kShrinkAbove) reallocate(kShrinkTo);
  }
}

void RecvBuffer::reallocate(std::size_t new_capacity) {
  std::unique_ptr<std::uint8_t[]> fresh(new std::uint8_t[new_capacity]);
  std::size_t n = size();
  if (n) std::memcpy(fresh.get(), storage_.get() + head_, n);
  storage_ = std::move(fresh);
  capacity_ = new_capacity;
  head_ = 0;
  tail_ = n;
}

std::span<std::uint8_t> RecvBuffer::prepare(std::size_t min) {
  if (capacity_ - tail_ < min) {
    std::size_t n = size();
    if (head_ > 0 && capacity_ - n >= min) {
      std::memmove(storage_.get(), storage_.get() + head_, n);
      head_ = 0;
      tail_ = n;
    } else {
      reallocate(std::max({capacity_ * 2, n + min, std::size_t{4096}}));
    }
  }
  return {storage_.get() + tail_, capacity_ - tail_};
}

void RecvBuffer::append(std::span<const std::uint8_t> bytes) {
  auto room = prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

}  // namespace wevi_zivara::ws
