#include "proto/unicode/utf8.hpp"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "proto/cpu/features.hpp"
#include "proto/unicode/avx2_scan.hpp"

namespace wevi_proto::unicode {
namespace {

bool in(std::uint8_t b, std::uint8_t lo, std::uint8_t hi) { return b >= lo && b <= hi; }

// Decodes the scalar that ends at `end` (exclusive), walking back over
// continuation bytes; invalid when the bytes before `end` are no whole scalar.
Decoded decode_before(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  Decoded d = decode_at(text, start);
  if (d.valid && start + d.len == end) return d;
  return Decoded{0, 1, false};
}

// The bytes from 0x80 up (a signed compare with 0): long ASCII runs are
// skipped 64 bytes a step, as the JSON of a file chunk is a few hundred
// kilobytes of base64, validated on the session's thread before it is read.
__attribute__((target("avx2"))) inline __m256i non_ascii_bytes_avx2(const char* p) {
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return _mm256_cmpgt_epi8(_mm256_setzero_si256(), b);
}

}  // namespace

Decoded decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t b0 = byte(at);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
  char32_t value = 0;
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
    value = b0 & 0x1F;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (at + len >= text.size()) return {0, len, false};
    const std::uint8_t b = byte(at + len);
    const bool ok = k == 0 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) return {0, len, false};
    value = (value << 6) | (b & 0x3F);
    ++len;
  }
  return {value, len, true};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // ASCII runs eight bytes at a time (WebSocket text frames are mostly
    // ASCII), long ones 64 at a time.
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        // The word is ASCII, so a wide scan from `i` ends past it.
        i = text.size() - i >= 64 && wevi_proto::cpu::has_avx2()
                ? first_marked_avx2<non_ascii_bytes_avx2>(text.data(), i, text.size())
                : i + 8;
        continue;
      }
    }
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_at(text, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid)
      out.append(bytes.substr(i, d.len));
    else
      out.append("\xEF\xBF\xBD");
    i += d.len;
  }
  return out;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (!d.valid || !is_white_space(d.value)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const Decoded d = decode_before(text, end);
    if (!d.valid || !is_white_space(d.value)) break;
    end -= d.len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace wevi_proto::unicode
