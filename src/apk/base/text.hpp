// Lossy text decoding and ASCII helpers for names and strings read from
// package files: invalid input never fails, it becomes U+FFFD.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace wevi_apk {

// UTF-8 with every maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);

// `units` UTF-16LE code units starting at `bytes` (which holds at least
// 2 * units bytes); unpaired surrogates become U+FFFD.
std::string utf16le_lossy(std::span<const uint8_t> bytes, size_t units);

std::string ascii_lower(std::string_view s);

// True when s has a character other than Unicode white space (the ASCII
// blanks and the white-space code points of the other planes).
bool has_non_blank(std::string_view utf8);

// s without leading and trailing Unicode white space.
std::string_view trim_blank(std::string_view utf8);

}  // namespace wevi_apk
