// Levels of the diagnostic log.
#pragma once

#include <cstdint>
#include <string_view>

namespace wevi_proto::diag {

enum class DiagLevel : std::uint8_t { Info = 0, Warn = 1, Error = 2 };

// "INFO", "WARN", "ERROR": the names written into log lines.
std::string_view diag_level_name(DiagLevel level);

// WARN and ERROR lines are alerts: they also become crash breadcrumbs and are
// kept in the alert queue.
inline bool is_alert(DiagLevel level) { return level != DiagLevel::Info; }

// Reads a level word from outside (the web UI): trimmed and ASCII
// lower-cased, "err"/"error"/"fatal" give Error, "warn"/"warning" give Warn,
// anything else (the empty text too) gives Info.
DiagLevel parse_diag_level(std::string_view word);

}  // namespace wevi_proto::diag
