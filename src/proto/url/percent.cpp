/*
 * Converts between raw bytes and their percent-encoded text, one byte at a time. Decoding repairs
 * UTF-8 only at the end.
 */
#include "proto/url/percent.hpp"

#include <cstdint>

#include "proto/unicode/hex_digit.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::url {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Bytes from 0x80 up may be negative as char; unsigned, 0xE9 gives the indexes 14 and 9, hence
    // "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text: "%4" at the end stays as it is.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = unicode::hex_digit_value(text[i + 1]);
      const int lo = unicode::hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    // Only a literal "+" becomes a blank; "%2B" was appended above and stays a plus.
    bytes.push_back(c == '+' ? ' ' : c);
  }
  // One character may span several escapes, as in "%C3%A9", so validity can be judged only on the
  // joined bytes.
  return unicode::from_utf8_lossy(bytes);
}

}  // namespace wevi_proto::url
