#pragma once
// Text helpers for secrets, ids and key files: UTF-8 validity, Unicode white space,
// trimming, and the lower-case hex form of bytes.

#include <cstdint>
#include <string>
#include <string_view>

#include "zivara/vault/common.hpp"

namespace wevi_zivara::vault {

bool is_valid_utf8(std::string_view text) noexcept;

// Unicode White_Space property (ASCII blanks, tab, line ends, no-break, ideographic...).
bool is_unicode_white_space(char32_t cp) noexcept;

// Removes surrounding Unicode white space. Bytes that are not valid UTF-8 count as
// non-white-space, so invalid input is trimmed only at its valid edges.
std::string_view trim_white_space(std::string_view text) noexcept;

// Calls fn(code point, encoded bytes) for each UTF-8 sequence; an invalid byte is passed
// alone with the code point U+FFFD.
template <class Fn>
void for_each_code_point(std::string_view text, Fn&& fn);

// Two lower-case hex digits per byte, most significant first.
std::string hex_encode(ByteView bytes);

// Removes surrounding white space, accepts either case; fails with "odd hex length" or
// "invalid hex char '<c>'".
Result<Bytes> hex_decode(std::string_view text);

// Length of the UTF-8 sequence at text[pos] and its code point; 0 when invalid.
std::size_t decode_utf8_at(std::string_view text, std::size_t pos, char32_t& cp) noexcept;

template <class Fn>
void for_each_code_point(std::string_view text, Fn&& fn) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        std::size_t len = decode_utf8_at(text, pos, cp);
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        }
        fn(cp, text.substr(pos, len));
        pos += len;
    }
}

}  // namespace wevi_zivara::vault
