#include "zivara/ws/addr/base64.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>

#include "proto/cpu/features.hpp"
#include "zivara/ws/addr/base64_kernels.hpp"

namespace wevi_zivara::ws {

namespace base64_kernels {

const Alphabet kStandard{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true};
const Alphabet kUrlUnpadded{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", false};

namespace {

// Each byte's sextet; kSkip for the skipped characters, kBad for the rest.
constexpr std::uint8_t kSkip = 0x40, kBad = 0x80;
constexpr std::array<std::uint8_t, 256> kSextets = [] {
  constexpr std::string_view standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<std::uint8_t, 256> t{};
  t.fill(kBad);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(standard[i])] = static_cast<std::uint8_t>(i);
  t['-'] = 62;
  t['_'] = 63;
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' ', '='}) t[c] = kSkip;
  return t;
}();

// Codes 24-byte blocks into 32 characters each while 28 bytes can be read
// (two overlapping 16-byte loads): the bytes consumed, a multiple of 24.
__attribute__((target("avx2"))) std::size_t encode_blocks_avx2(const std::uint8_t* in, std::size_t n, char* out,
                                                               const Alphabet& a) {
  // Spreads each 3 bytes over 4 bytes, then moves every sextet to its own byte.
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // Sextet to character: a class per range (A-Z, a-z, 0-9, 62, 63), then its offset.
  const auto c62 = static_cast<char>(a.chars[62] - 62), c63 = static_cast<char>(a.chars[63] - 63);
  const char lower = 'a' - 26, digit = '0' - 52, upper = 'A';
  const __m256i offsets = _mm256_setr_epi8(lower, digit, digit, digit, digit, digit, digit, digit, digit, digit, digit,
                                           c62, c63, upper, 0, 0, lower, digit, digit, digit, digit, digit, digit,
                                           digit, digit, digit, digit, c62, c63, upper, 0, 0);
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    const __m256i ac =
        _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    const __m256i bd =
        _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(ac, bd);
    __m256i cls = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    const __m256i below26 = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
    cls = _mm256_or_si256(cls, _mm256_and_si256(below26, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, cls), sextets);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i;
}

// Decodes 32-character blocks of the standard alphabet into 24 bytes each
// and stops before the first block holding any other byte (white space,
// '=', the URL-safe characters: those take the general way): the
// characters consumed, a multiple of 32.
__attribute__((target("avx2"))) std::size_t decode_blocks_avx2(const unsigned char* s, std::size_t n,
                                                               std::uint8_t* out) {
  // A byte is in the alphabet when its low-nibble class and high-nibble
  // class share no bit; the high nibble (and '/') then gives the offset.
  const __m256i lo_classes =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i hi_classes =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // The 3 bytes of each 4 sextets, in order, then the 24 of both halves together.
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const __m256i slash = _mm256_set1_epi8(0x2f);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32, out += 24) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(in, 4), slash);
    const __m256i lo = _mm256_shuffle_epi8(lo_classes, _mm256_and_si256(in, slash));
    const __m256i hi = _mm256_shuffle_epi8(hi_classes, hi_nibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i is_slash = _mm256_cmpeq_epi8(in, slash);
    const __m256i sextets = _mm256_add_epi8(in, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(is_slash, hi_nibbles)));
    const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, gather), join);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
  }
  return i;
}

}  // namespace

bool avx2_available() { return wevi_proto::cpu::has_avx2(); }

std::size_t encode_into(Kernel k, std::span<const std::uint8_t> in, char* out, const Alphabet& a) {
  const std::uint8_t* p = in.data();
  const char* const start = out;
  std::size_t n = in.size();
  if (k == Kernel::best && n >= 28 && wevi_proto::cpu::has_avx2()) {
    const auto done = encode_blocks_avx2(p, n, out, a);
    p += done;
    n -= done;
    out += done / 3 * 4;
  }
  const char* alphabet = a.chars;
  for (; n >= 3; n -= 3, p += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    out[0] = alphabet[v >> 18];
    out[1] = alphabet[(v >> 12) & 63];
    out[2] = alphabet[(v >> 6) & 63];
    out[3] = alphabet[v & 63];
  }
  if (n > 0) {
    std::uint32_t v = std::uint32_t{p[0]} << 16;
    if (n == 2) v |= std::uint32_t{p[1]} << 8;
    *out++ = alphabet[v >> 18];
    *out++ = alphabet[(v >> 12) & 63];
    if (n == 2) *out++ = alphabet[(v >> 6) & 63];
    if (a.pad) *out++ = '=';
    if (a.pad && n == 1) *out++ = '=';
  }
  return static_cast<std::size_t>(out - start);
}

std::optional<std::size_t> decode_into(Kernel k, std::string_view text, std::uint8_t* out) {
  const bool simd = k == Kernel::best && wevi_proto::cpu::has_avx2();
  std::uint8_t* o = out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  while (i < n) {
    if (bits == 0) {
      if (simd && n - i >= 32) {
        const auto done = decode_blocks_avx2(s + i, n - i, o);
        i += done;
        o += done / 4 * 3;
      }
      // Whole groups of four alphabet characters; past a block that the
      // fast way stopped at, only to that block's end before trying again.
      const std::size_t stop = simd ? std::min(n, i + 32) : n;
      bool stopped = false;
      while (i + 4 <= stop) {
        const std::uint8_t a = kSextets[s[i]], b = kSextets[s[i + 1]], c = kSextets[s[i + 2]], d = kSextets[s[i + 3]];
        if ((a | b | c | d) >= kSkip) {
          stopped = true;
          break;
        }
        const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
        o += 3;
        i += 4;
      }
      if (!stopped && i + 4 <= n) continue;
      if (i >= n) break;
    }
    // One character the general way: skipped ones, padding, a group cut by them.
    const std::uint8_t v = kSextets[s[i++]];
    if (v == kSkip) continue;
    if (v == kBad) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return static_cast<std::size_t>(o - out);
}

}  // namespace base64_kernels

namespace k = base64_kernels;

std::string base64_encode(std::span<const std::uint8_t> in) {
  // Written once, not zero-filled first: a file chunk's text is 350 KB.
  // The callback's size is not used: g++ 12's library hands the capacity.
  const std::size_t size = base64_encoded_size(in.size());
  std::string out;
  out.resize_and_overwrite(size, [&](char* p, std::size_t) {
    base64_encode_into(in, p);
    return size;
  });
  return out;
}

void base64_encode_into(std::span<const std::uint8_t> in, char* out) {
  k::encode_into(k::Kernel::best, in, out, k::kStandard);
}

std::string base64_url_encode_unpadded(std::span<const std::uint8_t> in) {
  std::string out(base64_encoded_size(in.size()), '\0');
  out.resize(k::encode_into(k::Kernel::best, in, out.data(), k::kUrlUnpadded));
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::size_t> base64_decode_into(std::string_view text, std::uint8_t* out) {
  return k::decode_into(k::Kernel::best, text, out);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(base64_decoded_bound(text.size()));
  const auto n = base64_decode_into(text, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

}  // namespace wevi_zivara::ws
