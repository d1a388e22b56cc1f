#include "proto/target/security_pin.hpp"

#include <algorithm>

#include "proto/unicode/utf8.hpp"

namespace wevi_proto {

namespace {

// Common passwords of 8 to 11 characters that mix letters and digits (a PIN
// of one class alone is refused before this list is consulted, so the pure
// digit runs only guard against a change of that order).
constexpr std::string_view kWeakPins[] = {
    "12345678",    "123456789", "87654321", "qwertyui", "qwerty123", "password", "password1",
    "password123", "abc12345",  "abcd1234", "a1234567", "1111111a",  "admin123", "wevi1234",
};

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::expected<std::string, std::string> validate_strong_security_pin(std::string_view pin) {
  const std::string_view trimmed = unicode::trim_white_space(pin);
  if (trimmed.size() < 8) return std::unexpected("安全密码长度不能少于 8 位（建议包含字母与数字组合以抵御暴力破解）");
  if (trimmed.size() > 64) return std::unexpected("安全密码长度不能超过 64 位");

  bool letter = false, digit = false, symbol = false;
  for (std::size_t at = 0; at < trimmed.size();) {
    const unicode::Decoded d = unicode::decode_at(trimmed, at);
    at += d.len;
    const char32_t c = d.value;
    if (d.valid && unicode::is_white_space(c)) return std::unexpected("安全密码不能包含空白字符");
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
      letter = true;
    else if (c >= '0' && c <= '9')
      digit = true;
    else if (!d.valid || !is_control(c))
      symbol = true;
  }
  if (int{letter} + int{digit} + int{symbol} < 2)
    return std::unexpected("安全密码复杂度不足：请至少组合使用字母、数字或符号中的两种");

  const std::string folded = ascii_lower(trimmed);
  if (std::find(std::begin(kWeakPins), std::end(kWeakPins), folded) != std::end(kWeakPins))
    return std::unexpected("该安全密码属于常见弱口令，请更换为更高强度的密码");
  return std::string(trimmed);
}

}  // namespace wevi_proto
