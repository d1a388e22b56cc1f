#include "proto/unicode/hidden_controls.hpp"

#include "proto/unicode/utf8.hpp"

namespace wevi_proto::unicode {

bool is_hidden_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

std::string without_hidden_controls(std::string_view text) {
  const std::string repaired = from_utf8_lossy(text);
  std::string kept;
  kept.reserve(repaired.size());
  for (std::size_t i = 0; i < repaired.size();) {
    const Decoded d = decode_at(repaired, i);
    if (!is_hidden_control(d.value)) kept.append(repaired, i, d.len);
    i += d.len;
  }
  return kept;
}

}  // namespace wevi_proto::unicode
