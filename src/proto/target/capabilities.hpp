// Everything a host can do with one of its targets: its node kind, media,
// input and transfer, and where they apply its Android, desktop, terminal
// and MCP abilities.
//
// JSON: absent `android` and `desktop` are written as null; absent
// `terminal` and `mcp` are left out (and in the array form may be left off
// the end).
#pragma once

#include <cstdint>
#include <optional>

#include "proto/json/decl.hpp"
#include "proto/target/kinds.hpp"
#include "proto/target/mcp_caps.hpp"
#include "proto/target/platform_caps.hpp"
#include "proto/target/session_caps.hpp"
#include "proto/target/terminal_caps.hpp"

namespace wevi_proto {

struct TargetCapabilities {
  ZivaraNodeKind node_kind = ZivaraNodeKind::WeviVmInstance;
  MediaCapabilities media;
  InputCapabilities input;
  TransferCapabilities transfer;
  std::optional<AndroidTargetCapabilities> android;    // Android targets
  std::optional<DesktopTargetCapabilities> desktop;    // desktop targets
  std::optional<TerminalTargetCapabilities> terminal;  // absent: no terminal offered
  std::optional<McpTargetCapabilities> mcp;

  // The capabilities this computer announces for one of its monitors, from
  // the operating system's node kind, the monitor count and that monitor's
  // refresh rate (Hz, 0 when unknown). A Linux desktop without a rate is the
  // limited case: nothing to stream and no pointer or keyboard. The host
  // replaces the terminal and MCP members with its live settings and sets
  // `is_virtual` from the monitor afterwards. Pure; any thread.
  static TargetCapabilities for_desktop_host(ZivaraNodeKind kind, std::uint8_t monitor_count,
                                             std::uint32_t refresh_rate);

  friend bool operator==(const TargetCapabilities&, const TargetCapabilities&) = default;
};
WEVI_JSON_RECORD(TargetCapabilities);

}  // namespace wevi_proto
