// UTF-8 checks, the encoder and Unicode white space, shared by the packet
// codecs, the JSON reader, the launch link and the key-chord parser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wevi_proto::unicode {

// One step of decoding: the scalar value and the bytes it took, or, for a
// byte sequence that is not valid UTF-8, valid == false and `len` the length
// of its longest prefix that could still have begun a valid sequence
// (at least 1), which is what one replacement character stands for.
struct Decoded {
  char32_t value = 0;
  std::size_t len = 1;
  bool valid = false;
};
Decoded decode_at(std::string_view text, std::size_t at);  // at < text.size()

bool is_valid_utf8(std::string_view text);

// Each maximal invalid subsequence becomes U+FFFD; valid text is unchanged.
std::string from_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of one code point (1 to 4 bytes). Inline: the
// terminal's screen text and the JSON reader's escapes call it per character.
inline void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// Leading and trailing White_Space removed (invalid bytes are not white space).
std::string_view trim_white_space(std::string_view text);

}  // namespace wevi_proto::unicode
