#pragma once
// The bytes a session keeps for replay: the newest output, up to a fixed capacity, in one
// circular buffer allocated once. A busy session appends every chunk and drops as much
// from the front, so both are copies of at most two blocks, with no allocation.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace wevi_zivara::pty {

class ReplayRing {
 public:
  explicit ReplayRing(std::size_t capacity) : capacity_(capacity) {}

  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

  // Drops the `n` oldest bytes (all when fewer are held).
  void drop_front(std::size_t n) {
    n = std::min(n, size_);
    head_ = (head_ + n) % capacity_;
    size_ -= n;
  }
  void clear() { head_ = size_ = 0; }

  // Appends `bytes`, which must fit: size() + bytes.size() <= capacity().
  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (!data_) data_ = std::make_unique_for_overwrite<char[]>(capacity_);
    const std::size_t at = (head_ + size_) % capacity_;
    const std::size_t first = std::min(bytes.size(), capacity_ - at);
    std::memcpy(data_.get() + at, bytes.data(), first);
    std::memcpy(data_.get(), bytes.data() + first, bytes.size() - first);
    size_ += bytes.size();
  }

  // The `n` bytes starting `pos` bytes after the oldest one; pos + n <= size().
  std::string copy(std::size_t pos, std::size_t n) const {
    std::string out;
    if (n == 0) return out;
    const std::size_t at = (head_ + pos) % capacity_;
    const std::size_t first = std::min(n, capacity_ - at);
    // Reserved and appended: a string made at its size would be zero-filled first.
    out.reserve(n);
    out.append(data_.get() + at, first);
    out.append(data_.get(), n - first);
    return out;
  }

 private:
  std::unique_ptr<char[]> data_;  // allocated on the first append
  std::size_t capacity_;
  std::size_t head_ = 0;  // index of the oldest byte
  std::size_t size_ = 0;
};

}  // namespace wevi_zivara::pty
