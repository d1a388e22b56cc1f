// Packet bytes written out by hand in the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace wire_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes(std::initializer_list<int> b) {
  Bytes out;
  for (int v : b) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
// `prefix` followed by `n` copies of `fill`.
inline Bytes padded(Bytes prefix, std::size_t n, std::uint8_t fill = 0) {
  prefix.insert(prefix.end(), n, fill);
  return prefix;
}
inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace wire_test
