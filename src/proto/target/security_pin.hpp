// The strength rule for the host's static security PIN.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace wevi_proto {

// The PIN without its surrounding Unicode white space (letter case kept)
// when it may become the static PIN; otherwise the refusal text to show the
// user unchanged. Checks, first failure wins: 8 to 64 bytes of UTF-8, no
// white space inside, at least two of letters, digits and symbols, not one
// of the common weak passwords (ASCII case ignored). Expects valid UTF-8.
// The refusal never contains the PIN.
std::expected<std::string, std::string> validate_strong_security_pin(std::string_view pin);

}  // namespace wevi_proto
