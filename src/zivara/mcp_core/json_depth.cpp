// The nesting check of raw messages. The rules are byte by byte (`DepthScan::plain`);
// with AVX2 and PCLMUL, 64 bytes at a time: bit masks of quotes, backslashes and brackets, the
// escaped bytes from the runs of backslashes, the bytes inside strings as a prefix XOR
// of the unescaped quotes, and only the brackets outside strings are counted. A block
// with a backslash outside a string (malformed text) takes the plain rules, so both ways
// answer alike on every input.
#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "zivara/mcp_core/engine.hpp"

namespace wevi_zivara::mcp_core {

namespace {

struct DepthScan {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;  // inside a string, the next byte is skipped

  // True when the bytes go deeper than the limit.
  bool plain(const char* p, const char* end) {
    for (; p < end; ++p) {
      const char c = *p;
      if (in_string) {
        if (escaped)
          escaped = false;
        else if (c == '\\')
          escaped = true;
        else if (c == '"')
          in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMcpNestingLimit) return true;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
    }
    return false;
  }
};

constexpr std::uint64_t kEvenBits = 0x5555'5555'5555'5555ULL;

// The bytes right after an odd run of backslashes; `carry` says whether the previous
// block ended inside such a run and takes the same for this block.
std::uint64_t escaped_bytes(std::uint64_t backslashes, bool& carry) {
  const std::uint64_t prev = carry ? 1 : 0;
  const std::uint64_t starts = backslashes & ~(backslashes << 1);
  const std::uint64_t even_start_mask = kEvenBits ^ prev;
  const std::uint64_t even_starts = starts & even_start_mask;
  const std::uint64_t odd_starts = starts & ~even_start_mask;
  const std::uint64_t even_carries = backslashes + even_starts;
  std::uint64_t odd_carries = 0;
  carry = __builtin_add_overflow(backslashes, odd_starts, &odd_carries);
  odd_carries |= prev;
  const std::uint64_t even_start_odd_end = even_carries & ~backslashes & ~kEvenBits;
  const std::uint64_t odd_start_even_end = odd_carries & ~backslashes & kEvenBits;
  return even_start_odd_end | odd_start_even_end;
}

// Bit i of the result is the XOR of bits 0 to i: a carry-less product with all ones.
__attribute__((target("pclmul"))) std::uint64_t prefix_xor(std::uint64_t x) {
  const __m128i product = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)), _mm_set1_epi8(-1), 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

__attribute__((target("avx2"))) std::uint64_t bits_of(__m256i lo, __m256i hi, __m256i byte) {
  const auto l = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, byte)));
  const auto h = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, byte)));
  return l | (std::uint64_t{h} << 32);
}

__attribute__((target("avx2,pclmul"))) bool too_deep_avx2(const char* p, std::size_t n) {
  DepthScan s;
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  // "[" and "{" differ only in bit 5, as do "]" and "}".
  const __m256i fold = _mm256_set1_epi8(0x20);
  const __m256i open = _mm256_set1_epi8('{');
  const __m256i close = _mm256_set1_epi8('}');
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    const std::uint64_t slashes = bits_of(lo, hi, backslash);
    bool carry = s.escaped;
    const std::uint64_t escaped = slashes || carry ? escaped_bytes(slashes, carry) : 0;
    const std::uint64_t quotes = bits_of(lo, hi, quote) & ~escaped;
    const std::uint64_t inside = prefix_xor(quotes) ^ (s.in_string ? ~std::uint64_t{0} : 0);
    if (slashes & ~inside) {
      if (s.plain(p + i, p + i + 64)) return true;
      continue;
    }
    s.escaped = carry;
    s.in_string = (inside >> 63) != 0;
    const __m256i flo = _mm256_or_si256(lo, fold), fhi = _mm256_or_si256(hi, fold);
    const std::uint64_t opens = bits_of(flo, fhi, open) & ~inside;
    const std::uint64_t closes = bits_of(flo, fhi, close) & ~inside;
    if (closes == 0) {
      s.depth += static_cast<std::size_t>(std::popcount(opens));
      if (s.depth > kMcpNestingLimit) return true;
      continue;
    }
    for (std::uint64_t m = opens | closes; m; m &= m - 1) {
      if (opens & (m & -m)) {
        if (++s.depth > kMcpNestingLimit) return true;
      } else if (s.depth > 0) {
        --s.depth;
      }
    }
  }
  return s.plain(p + i, p + n);
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");

}  // namespace

bool check_json_depth(std::string_view bytes) {
  if (kHasAvx2) return too_deep_avx2(bytes.data(), bytes.size());
  DepthScan s;
  return s.plain(bytes.data(), bytes.data() + bytes.size());
}

// The byte-by-byte rules alone, for tests that compare both ways.
bool check_json_depth_plain(std::string_view bytes) {
  DepthScan s;
  return s.plain(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace wevi_zivara::mcp_core
