// The 64-bytes-a-step scan of long texts that the UTF-8 check and the JSON reader and
// writer share.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace wevi_proto::unicode {

// From `i`, two 32-byte blocks a step: the index of the first byte that `Marks` (a
// lane of ones per byte sought) marks, or where fewer than 64 bytes are left, for a
// narrower scan to finish from; that scan finds a marked byte again at once.
template <__m256i (*Marks)(const char*)>
__attribute__((target("avx2"))) std::size_t first_marked_avx2(const char* s, std::size_t i, std::size_t n) {
  while (i + 64 <= n) {
    const __m256i lo = Marks(s + i);
    const __m256i hi = Marks(s + i + 32);
    const __m256i any = _mm256_or_si256(lo, hi);
    if (!_mm256_testz_si256(any, any)) {
      const auto mlo = static_cast<std::uint32_t>(_mm256_movemask_epi8(lo));
      if (mlo != 0) return i + static_cast<std::size_t>(__builtin_ctz(mlo));
      return i + 32 + static_cast<std::size_t>(__builtin_ctz(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))));
    }
    i += 64;
  }
  return i;
}

}  // namespace wevi_proto::unicode
