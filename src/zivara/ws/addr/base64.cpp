#include "zivara/ws/addr/base64.hpp"

#include <array>

namespace wevi_zivara::ws {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each byte's sextet; kSkip for the skipped characters, kBad for the rest.
constexpr std::uint8_t kSkip = 0x40, kBad = 0x80;
constexpr std::array<std::uint8_t, 256> kSextets = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kBad);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  t['-'] = 62;
  t['_'] = 63;
  for (unsigned char c : {'\t', '\n', '\f', '\r', ' ', '='}) t[c] = kSkip;
  return t;
}();

// Writes into a string sized once: chunks of file data pass through here,
// and appending character by character costs several times the work.
std::string encode_with(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  const std::size_t whole = in.size() / 3, rest = in.size() % 3;
  std::string out((whole + (rest ? 1 : 0)) * 4, '\0');
  char* o = out.data();
  const std::uint8_t* p = in.data();
  for (std::size_t k = 0; k < whole; ++k, p += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    o[0] = alphabet[v >> 18];
    o[1] = alphabet[(v >> 12) & 63];
    o[2] = alphabet[(v >> 6) & 63];
    o[3] = alphabet[v & 63];
  }
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{p[0]} << 16;
    if (rest == 2) v |= std::uint32_t{p[1]} << 8;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    if (pad) *o++ = '=';
    if (pad && rest == 1) *o++ = '=';
    out.resize(static_cast<std::size_t>(o - out.data()));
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
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::uint32_t acc = 0;
  int bits = 0;
  while (i < n) {
    // Whole groups of four alphabet characters, while no bits are pending.
    while (bits == 0 && i + 4 <= n) {
      const std::uint8_t a = kSextets[s[i]], b = kSextets[s[i + 1]], c = kSextets[s[i + 2]], d = kSextets[s[i + 3]];
      if ((a | b | c | d) >= kSkip) break;
      const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
      o[0] = static_cast<std::uint8_t>(v >> 16);
      o[1] = static_cast<std::uint8_t>(v >> 8);
      o[2] = static_cast<std::uint8_t>(v);
      o += 3;
      i += 4;
    }
    if (i >= n) break;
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
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace wevi_zivara::ws
