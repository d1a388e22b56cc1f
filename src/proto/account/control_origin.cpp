#include "proto/account/control_origin.hpp"

#include <algorithm>
#include <array>

#include "proto/unicode/utf8.hpp"

namespace wevi_proto::cloud {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

}  // namespace

std::string resolve_control_center_origin_for_product(std::string_view product_key,
                                                      std::optional<std::string_view> configured_base) {
  if (configured_base) {
    std::string_view base = unicode::trim_white_space(*configured_base);
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    constexpr std::array kBuiltins = {BUILTIN_PUBLIC_API_BASE, BUILTIN_CLOUD_BASE, BUILTIN_CONTROL_API_BASE,
                                      BUILTIN_GENERAL_CONTROL_CENTER};
    const bool builtin =
        std::ranges::any_of(kBuiltins, [&](std::string_view b) { return equals_ignore_ascii_case(base, b); });
    if (!base.empty() && !builtin) return std::string(base);
  }
  if (equals_ignore_ascii_case(unicode::trim_white_space(product_key), "wevivm"))
    return std::string(BUILTIN_GENERAL_CONTROL_CENTER);
  return std::string(BUILTIN_CONTROL_API_BASE);
}

}  // namespace wevi_proto::cloud
