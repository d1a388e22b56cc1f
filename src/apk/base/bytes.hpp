// Little-endian reads from untrusted buffers. The plain forms need the caller
// to have checked the bounds; the *_or forms give a fallback beyond the end.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace wevi_apk {

using Bytes = std::span<const uint8_t>;

// An allocator whose value-less construction leaves the value uninitialised,
// so that growing a buffer a read or an inflate is about to fill costs no
// zero-fill pass over it.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Bytes read or inflated from an archive; resize() leaves new bytes as they
// are until written.
using ByteBuffer = std::vector<uint8_t, UninitAllocator<uint8_t>>;

inline uint16_t le16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

inline uint32_t le32(Bytes b, size_t at) {
  return uint32_t{b[at]} | (uint32_t{b[at + 1]} << 8) | (uint32_t{b[at + 2]} << 16) | (uint32_t{b[at + 3]} << 24);
}

inline uint64_t le64(Bytes b, size_t at) { return uint64_t{le32(b, at)} | (uint64_t{le32(b, at + 4)} << 32); }

inline bool fits(Bytes b, size_t at, size_t len) { return at <= b.size() && len <= b.size() - at; }

inline uint16_t le16_or(Bytes b, size_t at, uint16_t fallback) { return fits(b, at, 2) ? le16(b, at) : fallback; }
inline uint32_t le32_or(Bytes b, size_t at, uint32_t fallback) { return fits(b, at, 4) ? le32(b, at) : fallback; }
inline uint8_t u8_or(Bytes b, size_t at, uint8_t fallback) { return at < b.size() ? b[at] : fallback; }

// out = a + b; false when the sum overflows.
inline bool checked_add(uint64_t a, uint64_t b, uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

}  // namespace wevi_apk
