#pragma once
// The upper-case code that leads an error text ("SESSION_LIMIT: ..."), or a
// default when the text has none.
#include <string>
#include <string_view>

namespace wevi_zivara::tunnel {

std::string extract_error_code_or_default(std::string_view message, std::string_view default_code);

}  // namespace wevi_zivara::tunnel
