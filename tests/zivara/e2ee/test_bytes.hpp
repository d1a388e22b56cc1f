#pragma once
// Small byte helpers for the e2ee tests.

#include <array>
#include <cstdlib>
#include <string_view>

#include "zivara/e2ee/bytes.hpp"
#include "zivara/vault/text.hpp"

namespace wevi_test {

inline wevi_zivara::e2ee::Bytes unhex(std::string_view hex) {
  auto bytes = wevi_zivara::vault::hex_decode(hex);
  if (!bytes) std::abort();
  return *bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view hex) {
  auto bytes = unhex(hex);
  if (bytes.size() != N) std::abort();
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

inline std::string hex(wevi_zivara::e2ee::ByteView bytes) { return wevi_zivara::vault::hex_encode(bytes); }

inline wevi_zivara::e2ee::Transcript transcript_of(std::uint8_t seed) {
  wevi_zivara::e2ee::Transcript t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
  return t;
}

}  // namespace wevi_test
