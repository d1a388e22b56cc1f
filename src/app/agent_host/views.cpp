#include "app/agent_host/views.hpp"

#include "proto/json/record.hpp"

namespace wevi_zivara_app_lib {
namespace {
using namespace wevi_proto::json;
using P = PendingControlApprovalView;
using A = ActiveControllerSessionView;
using V = AgentHostStatusView;
using C = ConnectedHostView;
using K = BuiltinKeymapSummary;
using L = PinLockView;

// The debug form never shows the live code.
void hidden_code(std::string& out, const std::optional<std::string>& v) { out += v ? "Some(<hidden>)" : "None"; }
}  // namespace

WEVI_JSON_RECORD_IMPL(PendingControlApprovalView, "PendingControlApprovalView", Positional::No,
                      required("request_id", &P::request_id), required("client_name", &P::client_name),
                      required("client_platform", &P::client_platform), required("peer_addr", &P::peer_addr),
                      required("is_self_hosted", &P::is_self_hosted), required("expires_at_ms", &P::expires_at_ms),
                      required("trust_asked", &P::trust_asked), required("trust_scopes", &P::trust_scopes))

WEVI_JSON_RECORD_IMPL(ActiveControllerSessionView, "ActiveControllerSessionView", Positional::No,
                      required("session_id", &A::session_id), required("client_name", &A::client_name),
                      required("client_platform", &A::client_platform), required("peer_addr", &A::peer_addr),
                      required("is_relay", &A::is_relay), required("connected_at_ms", &A::connected_at_ms),
                      required("last_activity_kind", &A::last_activity_kind),
                      optional("last_activity_detail", &A::last_activity_detail),
                      required("last_activity_at_ms", &A::last_activity_at_ms))

WEVI_JSON_RECORD_IMPL(PinLockView, "PinLockView", Positional::No, required("source", &L::source),
                      required("host_wide", &L::host_wide), required("failures", &L::failures),
                      required("locked_until_ms", &L::locked_until_ms))

WEVI_JSON_ENUM_IMPL(ConnectionTransportKind, "direct_p2p", "official_relay", "self_hosted_relay")

WEVI_JSON_RECORD_IMPL(ConnectedHostView, "ConnectedHostView", Positional::No, required("host_id", &C::host_id),
                      required("host_name", &C::host_name), required("host_platform", &C::host_platform),
                      required("addr", &C::addr), required("connected", &C::connected),
                      required("transport_kind", &C::transport_kind), required("rtt_ms", &C::rtt_ms),
                      required("targets", &C::targets))

WEVI_JSON_RECORD_IMPL(BuiltinKeymapSummary, "BuiltinKeymapSummary", Positional::No, required("id", &K::id),
                      required("name", &K::name), required("binding_count", &K::binding_count))

WEVI_JSON_RECORD_IMPL(
    AgentHostStatusView, "AgentHostStatusView", Positional::No, required("supported", &V::supported),
    required("host_id", &V::host_id), required("host_name", &V::host_name), required("listening", &V::listening),
    required("shield_paused", &V::shield_paused), required("wrp_port", &V::wrp_port),
    required("hosting_remembered", &V::hosting_remembered),
    required("remember_hosting_state", &V::remember_hosting_state), required("launch_at_login", &V::launch_at_login),
    required("close_to_tray", &V::close_to_tray), required("silent_autostart", &V::silent_autostart),
    required("active_controllers", &V::active_controllers), required("requires_pin", &V::requires_pin),
    required("has_static_pin", &V::has_static_pin), required("has_custom_password", &V::has_custom_password),
    required("dynamic_token_enabled", &V::dynamic_token_enabled),
    debug_as(optional("dynamic_token", &V::dynamic_token), &hidden_code),
    required("dynamic_token_expires_at_ms", &V::dynamic_token_expires_at_ms),
    required("manual_approval_enabled", &V::manual_approval_enabled),
    required("require_verify_for_same_account", &V::require_verify_for_same_account),
    required("self_hosted_security_enforced", &V::self_hosted_security_enforced),
    optional("pending_approval", &V::pending_approval),
    required("restricted_settings_likely", &V::restricted_settings_likely),
    required("harmony_os_compat", &V::harmony_os_compat), optional("harmony_os_version", &V::harmony_os_version),
    required("screen_capture_granted", &V::screen_capture_granted),
    required("input_control_granted", &V::input_control_granted),
    optional("bound_account_user_id", &V::bound_account_user_id), required("blackout_enabled", &V::blackout_enabled),
    required("emergency_revoked_count", &V::emergency_revoked_count),
    optional("last_disconnect_reason", &V::last_disconnect_reason),
    required("input_events_received", &V::input_events_received), required("launched_packages", &V::launched_packages),
    required("allow_zivara_terminal", &V::allow_zivara_terminal), required("mcp_allowed", &V::mcp_allowed),
    required("mcp_allow_terminal_exec", &V::mcp_allow_terminal_exec),
    required("mcp_allow_file_read", &V::mcp_allow_file_read),
    required("mcp_allow_file_write", &V::mcp_allow_file_write),
    required("mcp_allow_screen_capture", &V::mcp_allow_screen_capture),
    required("mcp_allow_gui_input", &V::mcp_allow_gui_input), required("active_pty_sessions", &V::active_pty_sessions),
    optional("host_identity_pubkey_hex", &V::host_identity_pubkey_hex),
    required("trusted_controller_count", &V::trusted_controller_count), required("pin_locks", &V::pin_locks),
    required("tray_available", &V::tray_available))

std::string to_json_text(const PendingControlApprovalView& view) { return write_text(view); }
std::string to_json_text(const AgentHostStatusView& view) { return write_text(view); }

}  // namespace wevi_zivara_app_lib
