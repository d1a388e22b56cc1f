#pragma once
// The receive buffer of one WebSocket reader. Bytes are appended at the end
// and complete frames are consumed from the front by moving a read offset, so
// taking many small frames out of one large read costs nothing per frame; the
// unread rest moves to the front only when room is needed for the next read.
// Once drained, a buffer that grew beyond 256 KiB gives memory back down to
// 64 KiB. Owned by one reader; not thread-safe.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace wevi_zivara::ws {

class RecvBuffer {
 public:
  static constexpr std::size_t kShrinkAbove = 262144;
  static constexpr std::size_t kShrinkTo = 65536;

  RecvBuffer() = default;

  std::span<const std::uint8_t> data() const { return {storage_.get() + head_, tail_ - head_}; }
  // The unread bytes, for unmasking in place.
  std::span<std::uint8_t> writable_data() { return {storage_.get() + head_, tail_ - head_}; }
  std::size_t size() const { return tail_ - head_; }
  bool empty() const { return head_ == tail_; }
  std::size_t capacity() const { return capacity_; }

  // Removes n bytes (at most size()) from the front.
  void consume(std::size_t n);

  // Room for at least `min` more bytes at the end; fill it, then commit().
  std::span<std::uint8_t> prepare(std::size_t min);
  void commit(std::size_t n) { tail_ += n; }

  void append(std::span<const std::uint8_t> bytes);

 private:
  void reallocate(std::size_t new_capacity);
  std::unique_ptr<std::uint8_t[]> storage_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t tail_ = 0;
};

}  // namespace wevi_zivara::ws
