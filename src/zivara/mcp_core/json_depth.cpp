// The nesting check of raw messages. The rules are byte by byte (`DepthScan::plain`); with
// AVX2 and PCLMUL, 64 bytes at a time:
// - a block that begins inside a string and whose every quote follows a lone backslash
//   stays inside it and changes nothing: a few vector compares pass it over (long string
//   values, escaped quotes and all);
// - else as bit masks (bit i for byte i): the escaped bytes follow from the runs of
//   backslashes (the byte after an odd run), the bytes inside strings from a prefix XOR of
//   the unescaped quotes, and only the brackets outside strings count.
// A backslash outside a string (malformed text) sends its block to the byte rules, as the
// escapes found by masks hold only inside strings; so both ways answer alike on every input.
#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "proto/cpu/features.hpp"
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

constexpr std::uint64_t kOddBits = 0xAAAA'AAAA'AAAA'AAAAULL;

// The bytes escaped by a backslash: each one right after an odd run of backslashes, where
// `carry` (0 or 1) says the block's first byte is escaped. The subtraction lets each run's
// borrow flip the odd positions it covers, which tells the escaping backslashes (first,
// third, ... of a run) from the escaped ones.
std::uint64_t escaped_bytes(std::uint64_t backslashes, std::uint64_t carry) {
  const std::uint64_t can_escape = backslashes & ~carry;
  const std::uint64_t escaping = (((can_escape << 1) | kOddBits) - can_escape) ^ kOddBits;
  return escaping ^ (backslashes | carry);
}

// Whether byte `i`, inside a string, is escaped: an odd run of backslashes ends right before
// it. The run lies in the string, after its opening quote, so its first backslash escapes.
// Read back from the bytes instead of carried from block to block: the run is nearly always
// short, and each byte is read back at most once for the blocks after it.
std::uint64_t escaped_at(const char* p, std::size_t i) {
  std::size_t start = i;
  while (start > 0 && p[start - 1] == '\\') --start;
  return (i - start) & 1;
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

__attribute__((target("avx2"))) __m256i load32(const char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

// The bytes of the 32 at `at` that follow a lone backslash (no backslash before that one).
__attribute__((target("avx2"))) __m256i after_lone_backslash(const char* at) {
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i one_before = _mm256_cmpeq_epi8(load32(at - 1), backslash);
  const __m256i two_before = _mm256_cmpeq_epi8(load32(at - 2), backslash);
  return _mm256_andnot_si256(two_before, one_before);
}

// For a block `b` that begins inside a string, with `qlo` and `qhi` its quotes: true when
// each quote follows a lone backslash, which escapes it, so the string goes on past the
// block. Reads the two bytes before the block.
__attribute__((target("avx2"))) bool string_goes_on(const char* b, __m256i qlo, __m256i qhi) {
  const __m256i ends = _mm256_or_si256(_mm256_andnot_si256(after_lone_backslash(b), qlo),
                                       _mm256_andnot_si256(after_lone_backslash(b + 32), qhi));
  return _mm256_testz_si256(ends, ends) != 0;
}

// The state lives in locals (not in a `DepthScan`) so it stays in registers; a block for
// the byte rules starts from the state before it.
__attribute__((target("avx2,pclmul"))) bool too_deep_avx2(const char* p, std::size_t n) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  // "[" and "{" differ only in bit 5, as do "]" and "}".
  const __m256i fold = _mm256_set1_epi8(0x20);
  const __m256i open = _mm256_set1_epi8('{');
  const __m256i close = _mm256_set1_epi8('}');
  std::size_t depth = 0;
  std::uint64_t in_string = 0;  // all ones inside a string (never so in the first block)
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i lo = load32(p + i), hi = load32(p + i + 32);
    const __m256i qlo = _mm256_cmpeq_epi8(lo, quote), qhi = _mm256_cmpeq_epi8(hi, quote);
    if (in_string && string_goes_on(p + i, qlo, qhi)) continue;
    const std::uint64_t slashes = bits_of(lo, hi, backslash);
    const std::uint64_t quotes = static_cast<std::uint32_t>(_mm256_movemask_epi8(qlo)) |
                                 std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(qhi))} << 32;
    const std::uint64_t carry = in_string ? escaped_at(p, i) : 0;
    std::uint64_t inside = in_string;
    if (slashes | quotes | carry) {
      inside = prefix_xor(quotes & ~escaped_bytes(slashes, carry)) ^ in_string;
      if (slashes & ~inside) {
        DepthScan s{depth, in_string != 0, carry != 0};
        if (s.plain(p + i, p + i + 64)) return true;
        depth = s.depth;
        in_string = s.in_string ? ~std::uint64_t{0} : 0;
        continue;
      }
      in_string = static_cast<std::uint64_t>(static_cast<std::int64_t>(inside) >> 63);
    }
    if (inside == ~std::uint64_t{0}) continue;
    const __m256i flo = _mm256_or_si256(lo, fold), fhi = _mm256_or_si256(hi, fold);
    const std::uint64_t opens = bits_of(flo, fhi, open) & ~inside;
    const std::uint64_t closes = bits_of(flo, fhi, close) & ~inside;
    // With no more opens than the room left and no more closes than the depth, order does
    // not matter: the depth neither passes the limit nor touches zero inside the block.
    const auto n_opens = static_cast<std::size_t>(std::popcount(opens));
    const auto n_closes = static_cast<std::size_t>(std::popcount(closes));
    if (depth + n_opens <= kMcpNestingLimit && n_closes <= depth) {
      depth = depth + n_opens - n_closes;
      continue;
    }
    for (std::uint64_t m = opens | closes; m; m &= m - 1) {
      if (opens & (m & -m)) {
        if (++depth > kMcpNestingLimit) return true;
      } else if (depth > 0) {
        --depth;
      }
    }
  }
  DepthScan s{depth, in_string != 0, in_string && escaped_at(p, i)};
  return s.plain(p + i, p + n);
}

}  // namespace

bool check_json_depth(std::string_view bytes) {
  if (wevi_proto::cpu::has_avx2() && wevi_proto::cpu::has_pclmul()) return too_deep_avx2(bytes.data(), bytes.size());
  return check_json_depth_plain(bytes);
}

// The byte-by-byte rules alone, for tests that compare both ways.
bool check_json_depth_plain(std::string_view bytes) {
  DepthScan s;
  return s.plain(bytes.data(), bytes.data() + bytes.size());
}

}  // namespace wevi_zivara::mcp_core
