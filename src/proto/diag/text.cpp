/*
 * Walks UTF-8 text by scalar value for the log's length limits and repairs invalid bytes. Forward
 * walks go through decode_utf8_at, whose length of at least 1 keeps their loops moving. Counting
 * and walking backwards look only at continuation bits, so they rely on text that is already
 * valid.
 */
#include "proto/diag/text.hpp"

#include "proto/unicode/utf8.hpp"

namespace wevi_proto::diag {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedChar decode_utf8_at(std::string_view text, std::size_t at) {
  const unicode::Decoded d = unicode::decode_at(text, at);
  if (d.valid) return {d.value, d.len, true};
  return {U'\uFFFD', 1, false};
}

std::string sanitize_utf8(std::string_view text) {
  if (unicode::is_valid_utf8(text)) return std::string(text);
  std::string out;
  // Each replacement turns one byte into three, so the spare 16 bytes cover eight bad bytes before
  // the string must grow.
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_utf8_at(text, i);
    if (d.valid) {
      out.append(text.substr(i, d.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.len;
  }
  return out;
}

std::string_view first_scalars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    i += decode_utf8_at(text, i).len;
  }
  return text.substr(0, i);
}

std::size_t count_scalars(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) count += !is_continuation(static_cast<unsigned char>(c));
  return count;
}

std::string_view last_scalars(std::string_view text, std::size_t n) {
  std::size_t i = text.size();
  for (std::size_t count = 0; i > 0 && count < n; ++count) {
    // Steps back over continuation bytes to a lead byte, so the cut never splits a character.
    --i;
    while (i > 0 && is_continuation(static_cast<unsigned char>(text[i]))) --i;
  }
  return text.substr(i);
}

}  // namespace wevi_proto::diag
