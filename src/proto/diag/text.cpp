#include "proto/diag/text.hpp"

namespace wevi_proto::diag {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

DecodedChar decode_utf8_at(std::string_view text, std::size_t at) {
  constexpr DecodedChar invalid{U'\uFFFD', 1, false};
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (text.size() - at < len) return invalid;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[at + k]);
    if (!is_continuation(b)) return invalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid;
  return {cp, len, true};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_utf8_at(text, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

std::string sanitize_utf8(std::string_view text) {
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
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

std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_utf8_at(text, begin);
    if (!is_unicode_white_space(d.value)) break;
    begin += d.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    const auto d = decode_utf8_at(text, start);
    if (start + d.len != end || !is_unicode_white_space(d.value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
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
    --i;
    while (i > 0 && is_continuation(static_cast<unsigned char>(text[i]))) --i;
  }
  return text.substr(i);
}

}  // namespace wevi_proto::diag
