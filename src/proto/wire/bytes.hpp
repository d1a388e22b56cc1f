// Byte buffers of the binary packets and their little-endian fields.
// Packets are packed: no padding, no alignment.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace wevi_proto::wire {

using Bytes = std::vector<std::uint8_t>;         // an encoded packet, owned
using ByteView = std::span<const std::uint8_t>;  // a received packet, borrowed

// Reads the little-endian integer at `at`; the caller has checked the length.
template <std::integral T>
T load_le(ByteView p, std::size_t at) {
  T v;
  std::memcpy(&v, p.data() + at, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
inline float load_f32(ByteView p, std::size_t at) { return std::bit_cast<float>(load_le<std::uint32_t>(p, at)); }

// Appends the little-endian bytes of `v` to a buffer.
template <std::integral T>
void append_le(Bytes& out, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), b, b + sizeof v);
}

// Appends fields to a buffer reserved to its final size.
class PacketWriter {
 public:
  explicit PacketWriter(std::size_t size) { out_.reserve(size); }
  // Writes into `reuse`, whose contents are dropped and whose room is kept.
  PacketWriter(Bytes reuse, std::size_t size) : out_(std::move(reuse)) {
    out_.clear();
    out_.reserve(size);
  }
  template <std::integral T>
  PacketWriter& le(T v) {
    append_le(out_, v);
    return *this;
  }
  PacketWriter& u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  PacketWriter& boolean(bool v) { return u8(v ? 1 : 0); }
  PacketWriter& f32(float v) { return le(std::bit_cast<std::uint32_t>(v)); }
  PacketWriter& bytes(ByteView v) {
    out_.insert(out_.end(), v.begin(), v.end());
    return *this;
  }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

}  // namespace wevi_proto::wire
