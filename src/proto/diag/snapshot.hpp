// The diagnostic log as the settings UI reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/json/decl.hpp"

namespace wevi_proto::diag {

struct DiagnosticLogSnapshot {
  // "# Wevi Diagnostics · product=… version=… os=linux/x86_64 alerts=<n>\n",
  // then each selected line and "\n"; at most 48,000 characters (the oldest
  // text goes first).
  std::string log_text;
  std::uint64_t total_lines = 0;             // selected lines, header not counted
  std::uint64_t warn_error_count = 0;        // length of the alert queue
  std::string log_file_path;                 // the current "wevi-diag.log", UTF-8 (U+FFFD for bad bytes)
  std::optional<std::string> adb_pull_hint;  // never set on Linux
  friend bool operator==(const DiagnosticLogSnapshot&, const DiagnosticLogSnapshot&) = default;
};
// JSON keys in the order above; "adb_pull_hint" is left out when absent.
WEVI_JSON_RECORD(DiagnosticLogSnapshot);

inline constexpr std::uint32_t kSnapshotMinLines = 20;
inline constexpr std::uint32_t kSnapshotMaxLines = 400;
inline constexpr std::size_t kSnapshotMaxChars = 48'000;

}  // namespace wevi_proto::diag
