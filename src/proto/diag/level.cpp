/*
 * Maps levels to the words written in log lines, and outside words back to levels, with Info as
 * the fallback in both directions.
 */
#include "proto/diag/level.hpp"

#include <string>

#include "proto/unicode/utf8.hpp"

namespace wevi_proto::diag {

std::string_view diag_level_name(DiagLevel level) {
  switch (level) {
    case DiagLevel::Warn:
      return "WARN";
    case DiagLevel::Error:
      return "ERROR";
    case DiagLevel::Info:
      break;
  }
  return "INFO";
}

DiagLevel parse_diag_level(std::string_view word) {
  std::string lower(unicode::trim_white_space(word));
  for (char& c : lower) {
    // Only A to Z are folded, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "err" || lower == "error" || lower == "fatal") return DiagLevel::Error;
  if (lower == "warn" || lower == "warning") return DiagLevel::Warn;
  return DiagLevel::Info;
}

}  // namespace wevi_proto::diag
