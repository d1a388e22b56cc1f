// What the local user interface shows of the host: one pending incoming-control
// approval, one active controller session, and the status view (45 keys, in
// this order) that the settings page, the tray and the host-guard banner read;
// and of the controller side: a connected host and a built-in keymap preset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json/decl.hpp"
#include "proto/target/summary.hpp"

namespace wevi_zivara_app_lib {

struct PendingControlApprovalView {
  std::string request_id;  // "apr_" + 16 lower-case hex digits
  std::string client_name;
  std::string client_platform;
  std::string peer_addr;
  bool is_self_hosted = false;
  std::uint64_t expires_at_ms = 0;  // Unix ms
  // The controller asks to be trusted from now on; if the user agrees, it is enrolled
  // with these rights (empty when it did not ask).
  bool trust_asked = false;
  std::vector<std::string> trust_scopes;
  friend bool operator==(const PendingControlApprovalView&, const PendingControlApprovalView&) = default;
};
WEVI_JSON_RECORD(PendingControlApprovalView);

struct ActiveControllerSessionView {
  std::string session_id;
  std::string client_name;
  std::string client_platform;
  std::string peer_addr;
  bool is_relay = false;
  std::uint64_t connected_at_ms = 0;
  std::string last_activity_kind;
  std::optional<std::string> last_activity_detail;
  std::uint64_t last_activity_at_ms = 0;
  friend bool operator==(const ActiveControllerSessionView&, const ActiveControllerSessionView&) = default;
};
WEVI_JSON_RECORD(ActiveControllerSessionView);

// How a controller session reaches its host; written as its snake_case name.
enum class ConnectionTransportKind : std::uint8_t { DirectP2p = 0, OfficialRelay = 1, SelfHostedRelay = 2 };
WEVI_JSON_ENUM(ConnectionTransportKind);

struct ConnectedHostView {
  std::string host_id;
  std::string host_name;
  std::string host_platform;
  std::string addr;
  bool connected = true;
  ConnectionTransportKind transport_kind = ConnectionTransportKind::DirectP2p;
  std::uint32_t rtt_ms = 0;
  std::vector<wevi_proto::ZivaraTargetSummary> targets;
  friend bool operator==(const ConnectedHostView&, const ConnectedHostView&) = default;
};
WEVI_JSON_RECORD(ConnectedHostView);

struct BuiltinKeymapSummary {
  std::string id;
  std::string name;
  std::uint64_t binding_count = 0;
  friend bool operator==(const BuiltinKeymapSummary&, const BuiltinKeymapSummary&) = default;
};
WEVI_JSON_RECORD(BuiltinKeymapSummary);

// A lock on PIN checks after wrong PINs: from one source (the address of its
// latest wrong PIN; empty for a relayed controller) or host-wide (wrong PINs
// from many sources; `failures` then counts the sources).
struct PinLockView {
  std::string source;
  bool host_wide = false;
  std::uint32_t failures = 0;
  std::uint64_t locked_until_ms = 0;  // Unix ms
  friend bool operator==(const PinLockView&, const PinLockView&) = default;
};
WEVI_JSON_RECORD(PinLockView);

// Built fresh on every call; the only place the live access code is shown.
struct AgentHostStatusView {
  bool supported = true;
  std::string host_id;
  std::string host_name;
  bool listening = false;
  bool shield_paused = true;
  std::uint16_t wrp_port = 0;
  bool hosting_remembered = false;
  bool remember_hosting_state = true;
  bool launch_at_login = false;
  bool close_to_tray = true;
  bool silent_autostart = true;
  std::vector<ActiveControllerSessionView> active_controllers;
  bool requires_pin = false;
  bool has_static_pin = false;
  bool has_custom_password = false;
  bool dynamic_token_enabled = true;
  std::optional<std::string> dynamic_token;  // "ABCD-EFGH"
  std::uint64_t dynamic_token_expires_at_ms = 0;
  bool manual_approval_enabled = false;  // the user's switch: ask before letting a controller in
  bool require_verify_for_same_account = false;
  bool self_hosted_security_enforced = false;
  std::optional<PendingControlApprovalView> pending_approval;
  bool restricted_settings_likely = false;
  bool harmony_os_compat = false;
  std::optional<std::string> harmony_os_version;
  bool screen_capture_granted = false;
  bool input_control_granted = false;
  std::optional<std::string> bound_account_user_id;
  bool blackout_enabled = false;
  std::uint64_t emergency_revoked_count = 0;
  std::optional<std::string> last_disconnect_reason;
  std::uint64_t input_events_received = 0;
  std::vector<std::string> launched_packages;
  bool allow_zivara_terminal = true;
  bool mcp_allowed = false;
  bool mcp_allow_terminal_exec = true;
  bool mcp_allow_file_read = true;
  bool mcp_allow_file_write = false;
  bool mcp_allow_screen_capture = false;
  bool mcp_allow_gui_input = false;
  std::uint32_t active_pty_sessions = 0;
  std::optional<std::string> host_identity_pubkey_hex;
  std::uint64_t trusted_controller_count = 0;
  std::vector<PinLockView> pin_locks;  // the locks in force, host-wide first
  bool tray_available = false;         // without a tray, close-to-tray cannot apply
};
WEVI_JSON_RECORD(AgentHostStatusView);

// Compact JSON texts of the records (the UI event payload, the status answer).
std::string to_json_text(const PendingControlApprovalView& view);
std::string to_json_text(const AgentHostStatusView& view);

}  // namespace wevi_zivara_app_lib
