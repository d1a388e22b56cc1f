// The value of one ASCII hexadecimal digit, for the escape and hex decoders.
#pragma once

namespace wevi_proto::unicode {

// 0 to 15 for 0-9, a-f and A-F; -1 for any other byte.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace wevi_proto::unicode
