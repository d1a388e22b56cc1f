// Faults of the JSON record kit and the texts that describe found values.
//
// Fault texts are part of the protocol: a host sends them back to the
// controller inside "bad_request" answers, so their wording is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wevi_proto::json {

// 1-based line and column, the column counted in bytes within the line (see Reader for which
// byte a fault points at).
struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
  friend bool operator==(const TextPosition&, const TextPosition&) = default;
};

struct JsonError {
  std::string message;                   // "missing field `target_id`"
  std::optional<TextPosition> position;  // set when the fault was met in JSON text

  // The message with " at line L column C" appended when there is a position.
  std::string to_string() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Shortest text that reads back to the same double, in the form used for
// floats everywhere in this kit: "1.0", "0.1", "1e300", "1.5e-7", "-0.0".
// Fixed notation for decimal exponents -5..15, scientific otherwise.
std::string format_double(double v);
// The same for a single-precision value ("0.1" for 0.1f).
std::string format_float(float v);

// Descriptions of a found value, as fault texts show them.
std::string describe_integer(std::int64_t v);
std::string describe_unsigned(std::uint64_t v);
std::string describe_float(double v);             // floating point `1000.0`
std::string describe_string(std::string_view v);  // string "a\"b"
// The text quoted as the debug form shows it: "a\"b\n".
std::string debug_quote(std::string_view v);

}  // namespace wevi_proto::json
