// The terminal services a host offers for one target: how it runs terminal
// sessions, its shells, persistence, single commands, tunnels, the file
// access scope, its multiplexer, local co-view and the user's directories.
//
// Scope vocabularies shared with the host server and the tunnels:
// - TCP forwarding: "disabled", "loopback_only", "routable"; the forwarding
//   code treats any other text like "disabled";
// - file access: "user_home", "full_filesystem", "sandbox_shared".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/content/known_paths.hpp"
#include "proto/json/decl.hpp"
#include "proto/target/kinds.hpp"

namespace wevi_proto {

// The TCP forwarding scope a record without one reads as: "disabled".
std::string default_tcp_tunnel_scope();

// JSON: the first seven members are required; the others take their
// defaults only when missing (a null fails, except for the two optional
// members, which are left out of the output when absent).
struct TerminalTargetCapabilities {
  std::string pty_backend;  // "windows_conpty" or "unix_pty"
  std::vector<std::string> available_shells;
  std::string default_shell;
  bool supports_session_persistence = false;  // sessions outlive their connection
  bool supports_exec_command = false;
  bool supports_loopback_tunnel = false;
  std::string filesystem_scope;
  bool mux_available = false;
  std::optional<std::string> mux_version;
  bool supports_local_co_view = false;  // a window on the host's own desktop shows the session
  bool supports_tcp_tunnel = false;
  std::string tcp_tunnel_scope = default_tcp_tunnel_scope();
  std::optional<KnownUserPaths> known_paths;

  // The record a host of this kind offers, with the file access scope copied
  // unchanged (neither trimmed nor checked). No multiplexer, no paths.
  static TerminalTargetCapabilities for_node_kind(ZivaraNodeKind kind, std::string_view filesystem_scope);

  friend bool operator==(const TerminalTargetCapabilities&, const TerminalTargetCapabilities&) = default;
};
WEVI_JSON_RECORD(TerminalTargetCapabilities);

}  // namespace wevi_proto
