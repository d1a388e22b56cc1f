// UTF-8 helpers for the diagnostic log: lengths are counted in Unicode scalar
// values, and bytes that are not valid UTF-8 never reach a log file (one bad
// byte would make the whole file unreadable at the next start). White space,
// trimming and validity checks are the shared ones of proto/unicode.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wevi_proto::diag {

struct DecodedChar {
  char32_t value;   // U+FFFD for an invalid byte
  std::size_t len;  // bytes consumed, at least 1
  bool valid;
};

// Decodes the scalar value starting at byte `at` (< text.size()). An invalid
// sequence consumes one byte.
DecodedChar decode_utf8_at(std::string_view text, std::size_t at);

// Each invalid byte becomes U+FFFD; valid text comes back unchanged.
std::string sanitize_utf8(std::string_view text);

// The first `n` scalar values (the whole text when it is shorter), and the
// number of scalar values in the text. Expect valid UTF-8.
std::string_view first_scalars(std::string_view text, std::size_t n);
std::size_t count_scalars(std::string_view text);
// The last `n` scalar values.
std::string_view last_scalars(std::string_view text, std::size_t n);

}  // namespace wevi_proto::diag
