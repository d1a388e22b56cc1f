// Terminal environment, access, command and terminal session events. Each record is the "data" of one event; members in
// declaration order, which the event form writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/content/terminal_summary.hpp"
#include "proto/json/decl.hpp"

namespace wevi_proto::event {

// "terminal_environment": whether terminals can be used on the target now.
struct TerminalEnvironment {
  std::string target_id;
  bool ready = false;
  std::string mux_backend;
  std::optional<std::string> mux_version;
  std::vector<std::string> available_shells;
  std::string default_shell;
  bool user_logged_in = false;
  bool screen_locked = false;
  bool access_verified = false;
  bool supports_local_co_view = false;
  std::string os_platform;
  std::optional<std::string> hint;
  friend bool operator==(const TerminalEnvironment&, const TerminalEnvironment&) = default;
};
WEVI_JSON_RECORD(TerminalEnvironment);

// "terminal_access_result": the outcome of a terminal credential check.
struct TerminalAccessResult {
  std::string target_id;
  bool verified = false;
  std::uint8_t attempts_used = 0;
  std::uint8_t max_attempts = 0;
  std::string message;
  friend bool operator==(const TerminalAccessResult&, const TerminalAccessResult&) = default;
};
WEVI_JSON_RECORD(TerminalAccessResult);

// "terminal_attached": a terminal opened or attached: its summary, number and catch-up bytes.
struct TerminalAttached {
  std::string target_id;
  ZivaraTerminalSummary summary;
  std::uint16_t term_num = 0;
  std::string hydrate_mode;
  std::string payload_base64;
  friend bool operator==(const TerminalAttached&, const TerminalAttached&) = default;
};
WEVI_JSON_RECORD(TerminalAttached);

// "terminals_snapshot": the host's whole terminal list.
struct TerminalsSnapshot {
  std::string target_id;
  std::vector<ZivaraTerminalSummary> sessions;
  friend bool operator==(const TerminalsSnapshot&, const TerminalsSnapshot&) = default;
};
WEVI_JSON_RECORD(TerminalsSnapshot);

// "terminal_exited": a terminal's process ended.
struct TerminalExited {
  std::string target_id;
  std::string term_id;
  std::uint16_t term_num = 0;
  std::optional<std::int32_t> exit_code;
  std::string reason;
  friend bool operator==(const TerminalExited&, const TerminalExited&) = default;
};
WEVI_JSON_RECORD(TerminalExited);

// "exec_command_result": the outcome of one non-interactive command.
struct ExecCommandResult {
  std::string req_tag;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  std::string stdout_text;  // key "stdout"
  std::string stderr_text;  // key "stderr"
  bool truncated = false;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const ExecCommandResult&, const ExecCommandResult&) = default;
};
WEVI_JSON_RECORD(ExecCommandResult);

}  // namespace wevi_proto::event
