// Params of the terminal requests. Terminals are named by the host's text
// "term_id" here; binary terminal packets use the per-connection "term_num".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "proto/json/decl.hpp"
#include "proto/request/shapes.hpp"

namespace wevi_proto::request {

using CheckTerminalEnvironment = TargetOnly<WrpMethod::CheckTerminalEnvironment>;
WEVI_JSON_RECORD(CheckTerminalEnvironment);

// "verify_terminal_access": the host's security code as typed, for a session
// that must use terminals while the host's screen is locked.
struct VerifyTerminalAccess {
  static constexpr WrpMethod kMethod = WrpMethod::VerifyTerminalAccess;
  std::string target_id;
  std::string credential;
  bool unlock_desktop = false;
  friend bool operator==(const VerifyTerminalAccess&, const VerifyTerminalAccess&) = default;
};
WEVI_JSON_RECORD(VerifyTerminalAccess);

using OpenLocalTerminalCoView = TerminalRef<WrpMethod::OpenLocalTerminalCoView>;
WEVI_JSON_RECORD(OpenLocalTerminalCoView);

using ListTerminals = TargetOnly<WrpMethod::ListTerminals>;
WEVI_JSON_RECORD(ListTerminals);

// "open_terminal": a new shell, this connection attached. The optional texts
// and an empty env are left out; persistent reads as true when absent.
struct OpenTerminal {
  static constexpr WrpMethod kMethod = WrpMethod::OpenTerminal;
  std::string target_id;
  std::optional<std::string> custom_title;
  std::optional<std::string> shell;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // a repeated name keeps its later value
  bool persistent = true;
  bool mcp_origin = false;
  friend bool operator==(const OpenTerminal&, const OpenTerminal&) = default;
};
WEVI_JSON_RECORD(OpenTerminal);

// "attach_terminal": join a running terminal; known_offset (left out when
// none) asks for a replay of only the missing output.
struct AttachTerminal {
  static constexpr WrpMethod kMethod = WrpMethod::AttachTerminal;
  std::string target_id;
  std::string term_id;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::optional<std::uint64_t> known_offset;
  friend bool operator==(const AttachTerminal&, const AttachTerminal&) = default;
};
WEVI_JSON_RECORD(AttachTerminal);

using DetachTerminal = TerminalRef<WrpMethod::DetachTerminal>;
WEVI_JSON_RECORD(DetachTerminal);

// "rename_terminal": none (left out) or a blank title removes the custom name.
struct RenameTerminal {
  static constexpr WrpMethod kMethod = WrpMethod::RenameTerminal;
  std::string target_id;
  std::string term_id;
  std::optional<std::string> custom_title;
  friend bool operator==(const RenameTerminal&, const RenameTerminal&) = default;
};
WEVI_JSON_RECORD(RenameTerminal);

// "close_terminal": hang-up (or kill with force_kill) for the terminal's processes.
struct CloseTerminal {
  static constexpr WrpMethod kMethod = WrpMethod::CloseTerminal;
  std::string target_id;
  std::string term_id;
  bool force_kill = false;
  friend bool operator==(const CloseTerminal&, const CloseTerminal&) = default;
};
WEVI_JSON_RECORD(CloseTerminal);

}  // namespace wevi_proto::request
