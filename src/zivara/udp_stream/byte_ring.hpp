#pragma once
// A growable circular byte buffer: append at the back, take from the front.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace wevi_zivara::udp_stream {

class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity = 16 * 1024) : buf_(std::max<std::size_t>(capacity, 1)) {}
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void append(std::span<const std::uint8_t> d) {
    if (d.empty()) return;  // nothing to copy (and an empty span may hold no pointer)
    if (size_ + d.size() > buf_.size()) grow(size_ + d.size());
    std::size_t tail = (head_ + size_) % buf_.size();
    const std::size_t first = std::min(d.size(), buf_.size() - tail);
    std::memcpy(buf_.data() + tail, d.data(), first);
    if (first < d.size()) std::memcpy(buf_.data(), d.data() + first, d.size() - first);
    size_ += d.size();
  }
  // Copies up to out.size() bytes from the front into out and removes them.
  std::size_t take(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;  // an empty span may hold no pointer
    const std::size_t first = std::min(n, buf_.size() - head_);
    std::memcpy(out.data(), buf_.data() + head_, first);
    if (first < n) std::memcpy(out.data() + first, buf_.data(), n - first);
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
    return n;
  }

 private:
  void grow(std::size_t need) {
    std::size_t cap = buf_.size();
    while (cap < need) cap *= 2;
    std::vector<std::uint8_t> next(cap);
    const std::size_t n = size_;
    take(std::span(next.data(), n));
    buf_.swap(next);
    head_ = 0;
    size_ = n;
  }

  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0, size_ = 0;
};

}  // namespace wevi_zivara::udp_stream
