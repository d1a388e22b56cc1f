// One terminal session on a host as a controller sees it: carried by the
// "terminal_attached" event (one record) and "terminals_snapshot" (a list),
// and returned to the UI by the terminal commands.
//
// JSON: keys in declaration order; "custom_title" and "exit_code" are left
// out when absent (null reads as absent). Missing "osc_title",
// "foreground_cmd", "cwd", "bell_pending" and "attached_viewers" take their
// defaults; the other eight keys are required. Also read as an array of the
// fields in order (14 or 15 elements).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json/decl.hpp"

namespace wevi_proto {

// Run states the terminal service reports in `state`; readers take any text.
inline constexpr std::string_view kTerminalIdleShell = "idle_shell";
inline constexpr std::string_view kTerminalRunningTask = "running_task";
inline constexpr std::string_view kTerminalExited = "exited";

struct ZivaraTerminalSummary {
  std::string term_id;                      // the host's session identifier
  std::optional<std::string> custom_title;  // name given at open or by rename
  std::string osc_title;                    // title set by OSC escapes; empty when none
  std::string shell;                        // shell the session was opened with
  std::string foreground_cmd;               // foreground program (the shell when unknown)
  std::string cwd;                          // working directory; empty when unknown
  std::uint32_t pid = 0;                    // process id of the shell
  std::uint16_t cols = 0;                   // size in character cells
  std::uint16_t rows = 0;
  std::string state;                      // see kTerminal* above
  std::optional<std::int32_t> exit_code;  // once exited and known
  std::uint64_t current_offset = 0;       // output bytes produced so far (saturating)
  bool bell_pending = false;              // BEL seen since the last attach
  std::uint64_t created_at_ms = 0;        // ms since the Unix epoch
  std::uint8_t attached_viewers = 0;      // attached connections, capped at 255
  friend bool operator==(const ZivaraTerminalSummary&, const ZivaraTerminalSummary&) = default;
};
WEVI_JSON_RECORD(ZivaraTerminalSummary);

}  // namespace wevi_proto
