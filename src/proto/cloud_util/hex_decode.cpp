#include "proto/cloud_util/hex_decode.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "proto/unicode/hex_digit.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::cloud {

namespace {

// The byte as the character of the same code point, in UTF-8.
std::string invalid_char(unsigned char c) {
  std::string out = "invalid hex char '";
  unicode::append_utf8(c, out);
  out += '\'';
  return out;
}

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, std::string> decode_fixed(std::string_view text) {
  auto bytes = hex_decode_vec(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != N) return std::unexpected("expected " + std::to_string(N) + "-byte hex string");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> hex_decode_vec(std::string_view text) {
  const std::string_view s = unicode::trim_white_space(text);
  if (s.size() % 2 != 0) return std::unexpected("odd hex length");
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 2);
  for (std::size_t i = 0; i < s.size(); i += 2) {
    const auto hi_c = static_cast<unsigned char>(s[i]);
    const auto lo_c = static_cast<unsigned char>(s[i + 1]);
    const int hi = unicode::hex_digit_value(s[i]);
    const int lo = unicode::hex_digit_value(s[i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(out.data(), out.size());
      return std::unexpected(invalid_char(hi < 0 ? hi_c : lo_c));
    }
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::expected<std::array<std::uint8_t, 32>, std::string> hex_decode_32(std::string_view text) {
  return decode_fixed<32>(text);
}

std::expected<std::array<std::uint8_t, 64>, std::string> hex_decode_64(std::string_view text) {
  return decode_fixed<64>(text);
}

}  // namespace wevi_proto::cloud
