#include "core/keymap/package_name.hpp"

#include <algorithm>

#include "proto/json/error.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_core::keymap {
namespace {

using error::WeviError;

std::unexpected<WeviError> invalid(std::string message) {
  return std::unexpected(WeviError(WeviError::InvalidConfig{std::move(message)}));
}

bool allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

error::Result<std::string> sanitize_package_name(std::string_view name) {
  using wevi_proto::unicode::trim_white_space;
  std::string_view v = trim_white_space(name);
  v = trim_white_space(v.substr(0, v.find('/')));
  if (v.empty()) return invalid("package name must not be empty");
  const std::string quoted = wevi_proto::json::debug_quote(name);
  if (!std::all_of(v.begin(), v.end(), allowed))
    return invalid("package name " + quoted + " may only contain ASCII letters, digits, '.', '_' and '-'");
  if (v.front() == '.' || v.back() == '.') return invalid("package name " + quoted + " must not start or end with '.'");
  return std::string(v);
}

}  // namespace wevi_core::keymap
