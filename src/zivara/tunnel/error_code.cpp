#include "zivara/tunnel/error_code.hpp"

#include "proto/unicode/utf8.hpp"

namespace wevi_zivara::tunnel {

std::string extract_error_code_or_default(std::string_view message, std::string_view default_code) {
  using wevi_proto::unicode::trim_white_space;
  const std::string_view text = trim_white_space(message);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::string(default_code);
  const std::string_view code = trim_white_space(text.substr(0, colon));
  if (code.size() < 3 || code.size() > 48 || code[0] < 'A' || code[0] > 'Z') return std::string(default_code);
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::string(default_code);
  return std::string(code);
}

}  // namespace wevi_zivara::tunnel
