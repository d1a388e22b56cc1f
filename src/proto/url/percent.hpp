// Percent-encoding of query values and paths.
#pragma once

#include <string>
#include <string_view>

namespace wevi_proto::url {

// Every byte other than ASCII letters, digits and "-._~" becomes "%XX"
// (upper-case hex). The result is ASCII.
std::string percent_encode(std::string_view text);

// "%XX" with two hex digits becomes that byte, "+" a blank; a "%" without two
// hex digits stays as it is. Bytes that are not valid UTF-8 afterwards become
// U+FFFD. Never fails.
std::string percent_decode(std::string_view text);

}  // namespace wevi_proto::url
