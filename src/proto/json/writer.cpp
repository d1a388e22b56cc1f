#include "proto/json/writer.hpp"

#include <immintrin.h>

#include <charconv>
#include <cmath>

#include "proto/cpu/features.hpp"
#include "proto/json/error.hpp"
#include "proto/unicode/avx2_scan.hpp"

namespace wevi_proto::json {

void Writer::unsigned_integer(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::signed_integer(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::f64(double v) {
  if (!std::isfinite(v)) return null();
  out_.append(format_double(v));
}

void Writer::f32(float v) {
  if (!std::isfinite(v)) return null();
  out_.append(value_form() ? format_double(static_cast<double>(v)) : format_float(v));
}

namespace {

// Index of the first byte at or after `i` that JSON requires to escape: a
// quote, a reverse solidus or a control byte (bytes from 0x80 pass).
std::size_t find_escape_sse2(const char* s, std::size_t i, std::size_t n) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i control_max = _mm_set1_epi8(0x1F);
  while (i + 16 <= n) {
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(b, control_max), b);  // b <= 0x1F, unsigned
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, slash)), control);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

__attribute__((target("avx2"))) inline __m256i escape_bytes_avx2(const char* p) {
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(b, _mm256_set1_epi8(0x1F)), b);  // b <= 0x1F, unsigned
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi8(b, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(b, _mm256_set1_epi8('\\'))),
      control);
}

// 64 bytes a step: a file chunk's base64 (hundreds of kilobytes, nothing to
// escape) is written on the session's thread.
std::size_t find_escape(const char* s, std::size_t i, std::size_t n) {
  if (n - i >= 64 && wevi_proto::cpu::has_avx2()) i = unicode::first_marked_avx2<escape_bytes_avx2>(s, i, n);
  return find_escape_sse2(s, i, n);
}

}  // namespace

void Writer::string(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for a long string (a file chunk's base64) and the members after it
  // at once: growing in steps would copy it again each time.
  if (constexpr std::size_t kLong = 4096, kAfter = 512; s.size() >= kLong)
    out_.reserve(out_.size() + s.size() + kAfter);
  out_.push_back('"');
  std::size_t run = 0;  // start of the bytes that need no escape
  for (std::size_t i = find_escape(s.data(), 0, s.size()); i < s.size(); i = find_escape(s.data(), run, s.size())) {
    out_.append(s.data() + run, i - run);
    run = i + 1;
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\t':
        out_.append("\\t");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\r':
        out_.append("\\r");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(esc, 6);
      }
    }
  }
  out_.append(s.data() + run, s.size() - run);
  out_.push_back('"');
}

}  // namespace wevi_proto::json
