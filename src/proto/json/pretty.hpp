// Indented JSON text that keeps the member order of the compact text it is
// made from (an in-memory value would sort the keys): each member and
// element on its own line, two blanks per nesting level, ": " after keys,
// empty arrays and objects as [] and {}.
#pragma once

#include <string>
#include <string_view>

namespace wevi_proto::json {

// `compact` is text from the compact writer: no blanks between tokens.
// (record.hpp's write_pretty_text(v) indents write_text(v).)
std::string indent_text(std::string_view compact);

}  // namespace wevi_proto::json
