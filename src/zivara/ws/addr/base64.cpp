#include "zivara/ws/addr/base64.hpp"

#include <array>

namespace wevi_zivara::ws {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each character in either alphabet; 64 for white space and
// '=' (skipped), 255 for the rest.
constexpr std::array<std::uint8_t, 256> kSextets = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(255);
  for (int i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    t[static_cast<unsigned char>(kUrlAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' ', '='}) t[c] = 64;
  return t;
}();
constexpr std::uint8_t kSkip = 64;
}  // namespace

namespace {
std::string encode_with(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out((in.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
    o += 4;
  }
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    if (!pad) out.resize(static_cast<std::size_t>(o - out.data()));
  }
  return out;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> in) { return encode_with(in, kAlphabet, true); }

std::string base64_url_encode_unpadded(std::span<const std::uint8_t> in) {
  return encode_with(in, kUrlAlphabet, false);
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::uint8_t* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  while (i < n) {
    // Whole groups of four plain characters at a group boundary, the common case.
    while (bits == 0 && i + 4 <= n) {
      const std::uint32_t a = kSextets[in[i]], b = kSextets[in[i + 1]], c = kSextets[in[i + 2]],
                          d = kSextets[in[i + 3]];
      if ((a | b | c | d) >= kSkip) break;
      const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
      o[0] = static_cast<std::uint8_t>(v >> 16);
      o[1] = static_cast<std::uint8_t>(v >> 8);
      o[2] = static_cast<std::uint8_t>(v);
      o += 3;
      i += 4;
    }
    if (i == n) break;
    const std::uint8_t v = kSextets[in[i++]];
    if (v == kSkip) continue;
    if (v > kSkip) return std::nullopt;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<std::uint8_t>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace wevi_zivara::ws
