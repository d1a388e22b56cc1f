#include "app/ipc/command_table.hpp"

#include <algorithm>

namespace wevi_zivara_app_lib::ipc {
namespace {

using T = ArgType;

constexpr ArgDecl k_add_self_hosted_relay[] = {{"name", T::String, false},
                                               {"wsUrl", T::String, false},
                                               {"accessToken", T::String, true},
                                               {"serverPubkeyHex", T::String, true}};
constexpr ArgDecl k_answer_main_window_close[] = {{"keepRunning", T::Bool, false}};
constexpr ArgDecl k_attach_zivara_terminal[] = {{"hostId", T::String, false}, {"targetId", T::String, false},
                                                {"termId", T::String, false}, {"cols", T::U16, false},
                                                {"rows", T::U16, false},      {"knownOffset", T::U64, true}};
constexpr ArgDecl k_authenticate_mobile_biometric[] = {
    {"title", T::String, true}, {"subtitle", T::String, true}, {"cancelText", T::String, true}};
constexpr ArgDecl k_bridge_zivara_oauth_callback[] = {
    {"hostId", T::String, false}, {"targetId", T::String, false}, {"callbackUrl", T::String, false}};
constexpr ArgDecl k_cancel_pending_connect_auth[] = {{"attemptId", T::String, true}, {"hostId", T::String, true}};
constexpr ArgDecl k_cancel_zivara_file_transfer[] = {{"transferId", T::String, false}};
constexpr ArgDecl k_capture_target_thumbnail[] = {
    {"hostId", T::String, false}, {"targetId", T::String, false}, {"maxWidth", T::U32, true}};
constexpr ArgDecl k_change_cloud_password[] = {{"currentPassword", T::String, false},
                                               {"newPassword", T::String, false}};
constexpr ArgDecl k_check_zivara_terminal_environment[] = {{"hostId", T::String, false},
                                                           {"targetId", T::String, false}};
constexpr ArgDecl k_close_current_zivara_window[] = {{"hostId", T::String, true}, {"disconnectHost", T::Bool, true}};
constexpr ArgDecl k_close_zivara_port_forward[] = {{"hostId", T::String, false}, {"tunnelId", T::String, false}};
constexpr ArgDecl k_close_zivara_terminal[] = {{"hostId", T::String, false},
                                               {"targetId", T::String, false},
                                               {"termId", T::String, false},
                                               {"forceKill", T::Bool, true}};
constexpr ArgDecl k_confirm_cloud_password_reset[] = {{"email", T::String, false},
                                                      {"code", T::String, false},
                                                      {"newPassword", T::String, false},
                                                      {"cloudUrl", T::String, true}};
constexpr ArgDecl k_confirm_hot_ui_healthy[] = {{"version", T::String, false}};
constexpr ArgDecl k_confirm_qr_login_uri[] = {
    {"qrUri", T::String, false}, {"trustMode", T::String, false}, {"idleTimeoutMins", T::U32, true}};
constexpr ArgDecl k_connect_cloud_relay_node[] = {{"targetDeviceId", T::String, false},
                                                  {"securityPin", T::String, true},
                                                  {"preferredOfficialNodeId", T::String, true}};
constexpr ArgDecl k_connect_private_cloud_peer_id[] = {{"peerId", T::String, false}, {"securityPin", T::String, true}};
constexpr ArgDecl k_connect_self_hosted_room_node[] = {{"wsUrl", T::String, false},
                                                       {"roomId", T::String, false},
                                                       {"accessToken", T::String, true},
                                                       {"securityPin", T::String, true}};
constexpr ArgDecl k_connect_zivara_host[] = {{"addr", T::String, false},
                                             {"securityPin", T::String, true},
                                             {"remember", T::Bool, false},
                                             {"trustDevice", T::Bool, true},
                                             {"savedPin", T::Bool, true}};
constexpr ArgDecl k_control_zivara_target[] = {{"hostId", T::String, false},
                                               {"targetId", T::String, false},
                                               {"action", T::String, false},
                                               {"extra", T::String, true}};
constexpr ArgDecl k_create_device_enroll_token[] = {{"presetName", T::String, true}, {"allowMcp", T::Bool, true}};
constexpr ArgDecl k_create_local_dir[] = {{"path", T::String, false}};
constexpr ArgDecl k_create_zivara_dir[] = {
    {"hostId", T::String, false}, {"targetId", T::String, false}, {"path", T::String, false}};
constexpr ArgDecl k_create_zivara_virtual_display[] = {{"hostId", T::String, false}, {"width", T::U32, false},
                                                       {"height", T::U32, false},    {"refreshRate", T::U32, true},
                                                       {"hiDpi", T::Bool, true},     {"name", T::String, true}};
constexpr ArgDecl k_decode_qr_rgba_frame[] = {
    {"width", T::U32, false}, {"height", T::U32, false}, {"rgbaBase64", T::String, false}};
constexpr ArgDecl k_delete_cloud_account[] = {{"password", T::String, false}};
constexpr ArgDecl k_delete_local_file[] = {{"path", T::String, false}};
constexpr ArgDecl k_delete_zivara_file[] = {
    {"hostId", T::String, false}, {"targetId", T::String, false}, {"path", T::String, false}};
constexpr ArgDecl k_detach_zivara_terminal[] = {
    {"hostId", T::String, false}, {"targetId", T::String, false}, {"termId", T::String, false}};
constexpr ArgDecl k_disconnect_active_agent_sessions[] = {{"reason", T::String, true}};
constexpr ArgDecl k_disconnect_zivara_host[] = {{"hostId", T::String, false}};
constexpr ArgDecl k_dismiss_pending_crash_report[] = {{"reportId", T::String, false}, {"relaunchAfter", T::Bool, true}};
constexpr ArgDecl k_ensure_zivara_app_ready[] = {{"launch", T::LaunchUri, false}};
constexpr ArgDecl k_enter_android_pip_mode[] = {{"width", T::U32, false}, {"height", T::U32, false}};
constexpr ArgDecl k_exec_zivara_command[] = {{"hostId", T::String, false},  {"targetId", T::String, false},
                                             {"command", T::String, false}, {"shell", T::String, true},
                                             {"cwd", T::String, true},      {"timeoutMs", T::U64, true}};
constexpr ArgDecl k_get_builtin_keymap_profile[] = {{"presetId", T::String, false}, {"packageName", T::String, false}};
constexpr ArgDecl k_get_diagnostic_log_snapshot[] = {{"maxLines", T::Usize, true}, {"warnOnly", T::Bool, true}};
constexpr ArgDecl k_get_mcp_audit_recent[] = {{"limit", T::Usize, true}};
constexpr ArgDecl k_get_zivara_clipboard[] = {{"hostId", T::String, false}, {"targetId", T::String, false}};
constexpr ArgDecl k_get_zivara_system_telemetry[] = {{"hostId", T::String, false}, {"targetId", T::String, false}};
constexpr ArgDecl k_inspect_local_package[] = {{"path", T::String, false}};
constexpr ArgDecl k_install_local_package_to_zivara[] = {{"hostId", T::String, false},
                                                         {"targetId", T::String, false},
                                                         {"packagePath", T::String, false},
                                                         {"autoLaunch", T::Bool, false}};
constexpr ArgDecl k_issue_zivara_frame_ws_ticket[] = {{"hostId", T::String, false}};
constexpr ArgDecl k_launch_zivara_app[] = {{"hostId", T::String, false},
                                           {"targetId", T::String, false},
                                           {"packageName", T::String, false},
                                           {"autoStart", T::Bool, false},
                                           {"orientation", T::String, true}};
constexpr ArgDecl k_list_control_oauth_providers[] = {{"cloudUrl", T::String, true}};
constexpr ArgDecl k_list_local_files[] = {{"path", T::String, true}, {"includeHidden", T::Bool, true}};
constexpr ArgDecl k_list_security_audit_logs[] = {{"limit", T::Usize, true}};
constexpr ArgDecl k_list_zivara_apps[] = {{"hostId", T::String, false}, {"targetId", T::String, false}};
constexpr ArgDecl k_list_zivara_display_modes[] = {{"hostId", T::String, false}, {"targetId", T::String, false}};
constexpr ArgDecl k_list_zivara_files[] = {
    {"hostId", T::String, false}, {"targetId", T::String, false}, {"path", T::String, true}};
constexpr ArgDecl k_list_zivara_port_forwards[] = {{"hostId", T::String, false}};
constexpr ArgDecl k_list_zivara_terminals[] = {{"hostId", T::String, false}, {"targetId", T::String, false}};
constexpr ArgDecl k_lookup_app_feedback_tickets[] = {{"tickets", T::FeedbackTickets, false}};
constexpr ArgDecl k_open_external_url[] = {{"url", T::String, false}};
constexpr ArgDecl k_open_mobile_permission_wizard[] = {{"step", T::String, false}};
constexpr ArgDecl k_open_settings_window[] = {{"title", T::String, true}};
constexpr ArgDecl k_open_standalone_zivara_window[] = {{"launch", T::LaunchUri, false}};
constexpr ArgDecl k_open_vm_zivara_window[] = {{"hostId", T::String, false},
                                               {"targetId", T::String, false},
                                               {"title", T::String, true},
                                               {"width", T::U32, true},
                                               {"height", T::U32, true}};
constexpr ArgDecl k_open_zivara_local_terminal_co_view[] = {
    {"hostId", T::String, false}, {"targetId", T::String, false}, {"termId", T::String, false}};
constexpr ArgDecl k_open_zivara_port_forward[] = {{"hostId", T::String, false},     {"targetId", T::String, false},
                                                  {"zivaraHost", T::String, false}, {"zivaraPort", T::U16, false},
                                                  {"localPort", T::U16, true},      {"label", T::String, true}};
constexpr ArgDecl k_open_zivara_terminal[] = {{"hostId", T::String, false},     {"targetId", T::String, false},
                                              {"customTitle", T::String, true}, {"shell", T::String, true},
                                              {"cols", T::U16, false},          {"rows", T::U16, false},
                                              {"cwd", T::String, true},         {"persistent", T::Bool, true}};
constexpr ArgDecl k_paste_image_to_zivara_terminal[] = {{"hostId", T::String, false},
                                                        {"targetId", T::String, false},
                                                        {"fileName", T::String, true},
                                                        {"imageBase64", T::String, false}};
constexpr ArgDecl k_poll_control_app_sso_login[] = {{"ticketId", T::String, false}};
constexpr ArgDecl k_poll_desktop_qr_login[] = {{"qrId", T::String, false}};
constexpr ArgDecl k_poll_zivara_frame[] = {{"hostId", T::String, false}, {"lastSeq", T::U32, false}};
constexpr ArgDecl k_poll_zivara_live_meta[] = {{"hostId", T::String, false}, {"sinceClipboardSeq", T::U64, false}};
constexpr ArgDecl k_poll_zivara_terminal_output[] = {{"hostId", T::String, false}, {"termNum", T::U16, false}};
constexpr ArgDecl k_pull_zivara_file_to_local[] = {{"hostId", T::String, false},
                                                   {"targetId", T::String, false},
                                                   {"zivaraPath", T::String, false},
                                                   {"localDir", T::String, true},
                                                   {"transferId", T::String, true}};
constexpr ArgDecl k_push_local_file_to_zivara[] = {{"hostId", T::String, false},
                                                   {"targetId", T::String, false},
                                                   {"filePath", T::String, false},
                                                   {"destDir", T::String, true},
                                                   {"transferId", T::String, true}};
constexpr ArgDecl k_reconnect_host_via_relay[] = {{"hostId", T::String, false}, {"securityPin", T::String, true}};
constexpr ArgDecl k_record_diagnostic_event[] = {
    {"level", T::String, false}, {"category", T::String, false}, {"message", T::String, false}};
constexpr ArgDecl k_record_frontend_fatal_error[] = {{"errorSummary", T::String, false},
                                                     {"backtrace", T::String, true}};
constexpr ArgDecl k_refresh_host_targets[] = {{"hostId", T::String, false}};
constexpr ArgDecl k_register_desktop_app_shortcut[] = {{"req", T::ShortcutRequest, false}};
constexpr ArgDecl k_release_zivara_modifiers[] = {{"hostId", T::String, false}, {"targetId", T::String, false}};
constexpr ArgDecl k_remove_saved_bookmark[] = {{"hostId", T::String, true}, {"addr", T::String, true}};
constexpr ArgDecl k_remove_self_hosted_relay[] = {{"id", T::String, false}};
constexpr ArgDecl k_remove_zivara_virtual_display[] = {{"hostId", T::String, false}, {"targetId", T::String, false}};
constexpr ArgDecl k_rename_zivara_terminal[] = {{"hostId", T::String, false},
                                                {"targetId", T::String, false},
                                                {"termId", T::String, false},
                                                {"customTitle", T::String, true}};
constexpr ArgDecl k_report_hot_ui_boot_failure[] = {{"version", T::String, false}, {"reason", T::String, false}};
constexpr ArgDecl k_request_cloud_password_reset[] = {
    {"email", T::String, false}, {"locale", T::String, true}, {"cloudUrl", T::String, true}};
constexpr ArgDecl k_request_desktop_permission[] = {{"kind", T::String, false}};
constexpr ArgDecl k_request_zivara_keyframe[] = {{"hostId", T::String, false}};
constexpr ArgDecl k_reset_host_trust[] = {{"hostId", T::String, false}};
constexpr ArgDecl k_reset_zivara_network_stack[] = {{"evictHostId", T::String, true},
                                                    {"onlyIfNicChanged", T::Bool, true}};
constexpr ArgDecl k_resize_zivara_terminal[] = {{"hostId", T::String, false}, {"termNum", T::U16, false},
                                                {"cols", T::U16, false},      {"rows", T::U16, false},
                                                {"pixelWidth", T::U16, true}, {"pixelHeight", T::U16, true}};
constexpr ArgDecl k_resolve_incoming_control_approval[] = {
    {"requestId", T::String, false}, {"approved", T::Bool, false}, {"trust", T::Bool, true}};
constexpr ArgDecl k_revoke_trusted_controller[] = {{"idOrPubkey", T::String, false}};
constexpr ArgDecl k_scan_lan_hosts[] = {{"timeoutMs", T::U64, true}};
constexpr ArgDecl k_scan_qr_login_uri[] = {{"qrUri", T::String, false}};
constexpr ArgDecl k_send_zivara_domain_event[] = {
    {"hostId", T::String, false}, {"targetId", T::String, false}, {"event", T::DomainEvent, false}};
constexpr ArgDecl k_send_zivara_gamepad[] = {
    {"hostId", T::String, false}, {"buttons", T::U32, false}, {"lx", T::I16, false}, {"ly", T::I16, false},
    {"rx", T::I16, false},        {"ry", T::I16, false},      {"lt", T::U16, false}, {"rt", T::U16, false}};
constexpr ArgDecl k_send_zivara_hid_key[] = {{"hostId", T::String, false},
                                             {"usbHidUsage", T::U16, false},
                                             {"pressed", T::Bool, false},
                                             {"modifiers", T::U8, true},
                                             {"lockFlags", T::U8, true}};
constexpr ArgDecl k_send_zivara_key_combo[] = {
    {"hostId", T::String, false}, {"targetId", T::String, false}, {"combo", T::String, false}};
constexpr ArgDecl k_send_zivara_multitouch[] = {
    {"hostId", T::String, false}, {"slots", T::TouchSlots, false}, {"normalized", T::Bool, false}};
constexpr ArgDecl k_send_zivara_nav[] = {{"hostId", T::String, false}, {"nav", T::String, false}};
constexpr ArgDecl k_send_zivara_pointer[] = {{"hostId", T::String, false},
                                             {"relative", T::Bool, false},
                                             {"buttons", T::U8, false},
                                             {"xOrDx", T::I32, false},
                                             {"yOrDy", T::I32, false}};
constexpr ArgDecl k_send_zivara_text[] = {{"hostId", T::String, false}, {"text", T::String, false}};
constexpr ArgDecl k_send_zivara_video_ack[] = {{"hostId", T::String, false},
                                               {"ackedSeq", T::U32, false},
                                               {"renderDelayMs", T::U16, false},
                                               {"rxKbps", T::U32, false},
                                               {"jitterMs", T::U16, false}};
constexpr ArgDecl k_send_zivara_wheel[] = {
    {"hostId", T::String, false}, {"lineUnits", T::Bool, false}, {"dx", T::F32, false}, {"dy", T::F32, false}};
constexpr ArgDecl k_set_agent_host_preferences[] = {{"rememberHostingState", T::Bool, true},
                                                    {"launchAtLogin", T::Bool, true},
                                                    {"closeToTray", T::Bool, true},
                                                    {"silentAutostart", T::Bool, true}};
constexpr ArgDecl k_set_agent_security_options[] = {{"dynamicTokenEnabled", T::Bool, true},
                                                    {"manualApprovalEnabled", T::Bool, true},
                                                    {"requireVerifyForSameAccount", T::Bool, true}};
constexpr ArgDecl k_set_agent_security_pin[] = {{"pin", T::String, true}};
constexpr ArgDecl k_set_agent_terminal_and_mcp_options[] = {
    {"allowZivaraTerminal", T::Bool, true},  {"mcpAllowed", T::Bool, true},
    {"mcpAllowTerminalExec", T::Bool, true}, {"mcpAllowFileRead", T::Bool, true},
    {"mcpAllowFileWrite", T::Bool, true},    {"mcpAllowScreenCapture", T::Bool, true},
    {"mcpAllowGuiInput", T::Bool, true}};
constexpr ArgDecl k_set_android_auto_pip_state[] = {
    {"eligible", T::Bool, false}, {"width", T::U32, false}, {"height", T::U32, false}};
constexpr ArgDecl k_set_host_guard_collapsed[] = {{"collapsed", T::Bool, false}};
constexpr ArgDecl k_set_local_device_name[] = {{"deviceName", T::String, true}};
constexpr ArgDecl k_set_mcp_allow_operate[] = {{"allow", T::Bool, false}};
constexpr ArgDecl k_set_mcp_gateway_enabled[] = {{"enabled", T::Bool, false}};
constexpr ArgDecl k_set_mcp_human_pause[] = {{"hostId", T::String, false}, {"paused", T::Bool, false}};
constexpr ArgDecl k_set_mobile_keep_screen_awake[] = {{"enabled", T::Bool, false}};
constexpr ArgDecl k_set_mobile_system_bar_theme[] = {{"light", T::Bool, false}};
constexpr ArgDecl k_set_native_pointer_lock[] = {
    {"locked", T::Bool, false}, {"fixXPct", T::F64, true}, {"fixYPct", T::F64, true}};
constexpr ArgDecl k_set_private_cloud_config[] = {{"nodeAddr", T::String, false}, {"accessKey", T::String, true}};
constexpr ArgDecl k_set_zivara_auto_clipboard[] = {{"hostId", T::String, false}, {"enabled", T::Bool, false}};
constexpr ArgDecl k_set_zivara_clipboard[] = {
    {"hostId", T::String, false}, {"targetId", T::String, false}, {"text", T::String, false}};
constexpr ArgDecl k_set_zivara_cursor_capture[] = {
    {"hostId", T::String, false}, {"targetId", T::String, false}, {"captureCursor", T::Bool, false}};
constexpr ArgDecl k_set_zivara_display_resolution[] = {
    {"hostId", T::String, false}, {"targetId", T::String, false}, {"width", T::U32, false}, {"height", T::U32, false}};
constexpr ArgDecl k_set_zivara_stream_quality[] = {{"hostId", T::String, false},  {"targetId", T::String, false},
                                                   {"preset", T::String, false},  {"maxFps", T::U32, true},
                                                   {"maxHeightPx", T::U32, true}, {"bitrateKbps", T::U32, true},
                                                   {"dynamicFps", T::Bool, true}};
constexpr ArgDecl k_show_main_app_window[] = {{"section", T::String, true}};
constexpr ArgDecl k_sign_in_ortelan_account[] = {{"email", T::String, false},
                                                 {"password", T::String, true},
                                                 {"displayName", T::String, true},
                                                 {"mode", T::String, true},
                                                 {"cloudUrl", T::String, true}};
constexpr ArgDecl k_signal_zivara_terminal[] = {
    {"hostId", T::String, false}, {"termNum", T::U16, false}, {"signal", T::String, false}};
constexpr ArgDecl k_smart_connect_mesh_node[] = {{"node", T::MeshNode, false},
                                                 {"securityPin", T::String, true},
                                                 {"selfHostedRelayId", T::String, true},
                                                 {"preferredOfficialNodeId", T::String, true},
                                                 {"forceReconnect", T::Bool, true}};
constexpr ArgDecl k_stage_local_package_chunk[] = {{"uploadId", T::String, false},
                                                   {"fileName", T::String, false},
                                                   {"chunk", T::U8List, false},
                                                   {"reset", T::Bool, false}};
constexpr ArgDecl k_start_control_app_sso_login[] = {{"providerHint", T::String, true}, {"cloudUrl", T::String, true}};
constexpr ArgDecl k_start_desktop_qr_login[] = {{"cloudUrl", T::String, true}};
constexpr ArgDecl k_stop_all_agent_sessions[] = {{"reason", T::String, true}};
constexpr ArgDecl k_submit_anonymous_crash_report[] = {{"reportId", T::String, false},
                                                       {"consentedFields", T::StringList, false},
                                                       {"userNote", T::String, true},
                                                       {"relaunchAfter", T::Bool, true}};
constexpr ArgDecl k_submit_app_feedback[] = {{"payload", T::FeedbackRequest, false}};
constexpr ArgDecl k_submit_pending_connect_auth[] = {{"attemptId", T::String, true},
                                                     {"hostId", T::String, true},
                                                     {"securityPin", T::String, false},
                                                     {"trustDevice", T::Bool, true}};
constexpr ArgDecl k_subscribe_zivara_stream[] = {{"hostId", T::String, false},
                                                 {"targetId", T::String, false},
                                                 {"maxFps", T::U32, true},
                                                 {"preferH264", T::Bool, true},
                                                 {"preferHevc", T::Bool, true}};
constexpr ArgDecl k_sync_ui_preferences[] = {{"language", T::String, true},
                                             {"theme", T::String, true},
                                             {"preferOfficialRelayOnly", T::Bool, true},
                                             {"preferredOfficialNodeId", T::String, true},
                                             {"showHiddenFiles", T::Bool, true}};
constexpr ArgDecl k_trigger_mobile_haptic[] = {{"kind", T::String, true}};
constexpr ArgDecl k_try_silent_upgrade_connection[] = {{"hostId", T::String, false},
                                                       {"securityPin", T::String, true},
                                                       {"forceSafeRelay", T::Bool, true},
                                                       {"nicChanged", T::Bool, true}};
constexpr ArgDecl k_unsubscribe_zivara_stream[] = {{"hostId", T::String, false}};
constexpr ArgDecl k_update_account_profile[] = {{"displayName", T::String, true}, {"avatar", T::String, true}};
constexpr ArgDecl k_verify_zivara_terminal_access[] = {{"hostId", T::String, false},
                                                       {"targetId", T::String, false},
                                                       {"credential", T::String, false},
                                                       {"unlockDesktop", T::Bool, true}};
constexpr ArgDecl k_write_local_clipboard_text[] = {{"text", T::String, false}};
constexpr ArgDecl k_write_zivara_terminal[] = {{"hostId", T::String, false},
                                               {"termNum", T::U16, false},
                                               {"dataBase64", T::String, true},
                                               {"text", T::String, true}};
constexpr ArgDecl k_zivara_sign_out_desktop_device[] = {{"targetDeviceId", T::String, false},
                                                        {"lanAddrs", T::StringList, true}};

constexpr CommandRow kTable[] = {
    {"add_self_hosted_relay", Mode::Sync, k_add_self_hosted_relay, kState},
    {"answer_main_window_close", Mode::Async, k_answer_main_window_close, kApp},
    {"attach_zivara_terminal", Mode::Async, k_attach_zivara_terminal, kState},
    {"authenticate_mobile_biometric", Mode::Async, k_authenticate_mobile_biometric, kApp},
    {"bridge_zivara_oauth_callback", Mode::Async, k_bridge_zivara_oauth_callback, kState},
    {"cancel_control_app_sso_login", Mode::Sync, {}, kNoContext},
    {"cancel_pending_connect_auth", Mode::Sync, k_cancel_pending_connect_auth, kNoContext},
    {"cancel_zivara_file_transfer", Mode::Sync, k_cancel_zivara_file_transfer, kNoContext},
    {"capture_target_thumbnail", Mode::Async, k_capture_target_thumbnail, kState},
    {"change_cloud_password", Mode::Async, k_change_cloud_password, kState},
    {"check_app_update", Mode::Async, {}, kState},
    {"check_mobile_biometric", Mode::Sync, {}, kApp},
    {"check_zivara_terminal_environment", Mode::Async, k_check_zivara_terminal_environment, kState},
    {"clear_diagnostic_logs", Mode::Sync, {}, kNoContext},
    {"clear_private_cloud_config", Mode::Sync, {}, kState},
    {"clear_trusted_controllers", Mode::Sync, {}, kState},
    {"close_current_zivara_window", Mode::Async, k_close_current_zivara_window, kWindow | kState | kApp},
    {"close_zivara_port_forward", Mode::Sync, k_close_zivara_port_forward, kState},
    {"close_zivara_terminal", Mode::Async, k_close_zivara_terminal, kState},
    {"confirm_cloud_password_reset", Mode::Async, k_confirm_cloud_password_reset, kState},
    {"confirm_hot_ui_healthy", Mode::Sync, k_confirm_hot_ui_healthy, kState},
    {"confirm_qr_login_uri", Mode::Async, k_confirm_qr_login_uri, kState},
    {"connect_cloud_relay_node", Mode::Async, k_connect_cloud_relay_node, kState},
    {"connect_private_cloud_peer_id", Mode::Async, k_connect_private_cloud_peer_id, kState},
    {"connect_self_hosted_room_node", Mode::Async, k_connect_self_hosted_room_node, kState},
    {"connect_zivara_host", Mode::Async, k_connect_zivara_host, kState},
    {"control_zivara_target", Mode::Async, k_control_zivara_target, kState},
    {"create_device_enroll_token", Mode::Async, k_create_device_enroll_token, kState},
    {"create_local_dir", Mode::Async, k_create_local_dir, kNoContext},
    {"create_zivara_dir", Mode::Async, k_create_zivara_dir, kState},
    {"create_zivara_virtual_display", Mode::Async, k_create_zivara_virtual_display, kState},
    {"decode_qr_rgba_frame", Mode::Async, k_decode_qr_rgba_frame, kNoContext},
    {"delete_cloud_account", Mode::Async, k_delete_cloud_account, kState},
    {"delete_local_file", Mode::Async, k_delete_local_file, kState},
    {"delete_zivara_file", Mode::Async, k_delete_zivara_file, kState},
    {"detach_zivara_terminal", Mode::Async, k_detach_zivara_terminal, kState},
    {"disconnect_active_agent_sessions", Mode::Async, k_disconnect_active_agent_sessions, kState},
    {"disconnect_zivara_host", Mode::Sync, k_disconnect_zivara_host, kState | kApp},
    {"dismiss_pending_crash_report", Mode::Sync, k_dismiss_pending_crash_report, kApp | kState},
    {"download_and_install_app_update", Mode::Async, {}, kApp | kState},
    {"ensure_mobile_camera_permission", Mode::Async, {}, kApp},
    {"ensure_zivara_app_ready", Mode::Async, k_ensure_zivara_app_ready, kState},
    {"enter_android_pip_mode", Mode::Sync, k_enter_android_pip_mode, kApp},
    {"exec_zivara_command", Mode::Async, k_exec_zivara_command, kState},
    {"expire_temporary_session", Mode::Sync, {}, kState},
    {"fetch_app_changelogs", Mode::Async, {}, kState},
    {"fetch_official_announcements", Mode::Async, {}, kState},
    {"get_account_session", Mode::Sync, {}, kState},
    {"get_agent_host_status", Mode::Async, {}, kState},
    {"get_build_flavor_info", Mode::Sync, {}, kState},
    {"get_builtin_keymap_profile", Mode::Sync, k_get_builtin_keymap_profile, kNoContext},
    {"get_desktop_permissions", Mode::Async, {}, kNoContext},
    {"get_diagnostic_log_snapshot", Mode::Sync, k_get_diagnostic_log_snapshot, kNoContext},
    {"get_dynamic_network_profile", Mode::Sync, {}, kNoContext},
    {"get_hot_ui_boot_descriptor", Mode::Sync, {}, kState},
    {"get_macos_prelogin_status", Mode::Async, {}, kNoContext},
    {"get_mcp_audit_recent", Mode::Sync, k_get_mcp_audit_recent, kState},
    {"get_mcp_control_states", Mode::Sync, {}, kState},
    {"get_mcp_gateway_status", Mode::Sync, {}, kState},
    {"get_pending_crash_report", Mode::Sync, {}, kState},
    {"get_private_cloud_config", Mode::Sync, {}, kState},
    {"get_ui_preferences", Mode::Sync, {}, kState},
    {"get_windows_prelogin_status", Mode::Async, {}, kNoContext},
    {"get_zivara_clipboard", Mode::Async, k_get_zivara_clipboard, kState},
    {"get_zivara_frame_ws_port", Mode::Sync, {}, kState},
    {"get_zivara_system_telemetry", Mode::Async, k_get_zivara_system_telemetry, kState},
    {"inspect_local_package", Mode::Async, k_inspect_local_package, kNoContext},
    {"install_local_package_to_zivara", Mode::Async, k_install_local_package_to_zivara, kState},
    {"install_macos_prelogin_service", Mode::Async, {}, kState},
    {"install_windows_prelogin_service", Mode::Async, {}, kState},
    {"issue_zivara_frame_ws_ticket", Mode::Sync, k_issue_zivara_frame_ws_ticket, kState},
    {"launch_zivara_app", Mode::Async, k_launch_zivara_app, kState},
    {"list_builtin_keymap_presets", Mode::Sync, {}, kNoContext},
    {"list_cloud_mesh_nodes", Mode::Async, {}, kState},
    {"list_connected_hosts", Mode::Sync, {}, kState | kApp},
    {"list_control_oauth_providers", Mode::Async, k_list_control_oauth_providers, kState},
    {"list_local_files", Mode::Async, k_list_local_files, kState},
    {"list_official_relay_nodes", Mode::Async, {}, kState},
    {"list_private_cloud_peers", Mode::Async, {}, kState},
    {"list_saved_bookmarks", Mode::Sync, {}, kState},
    {"list_security_audit_logs", Mode::Sync, k_list_security_audit_logs, kState},
    {"list_self_hosted_relays", Mode::Sync, {}, kState},
    {"list_trusted_controllers", Mode::Sync, {}, kState},
    {"list_zivara_apps", Mode::Async, k_list_zivara_apps, kState},
    {"list_zivara_display_modes", Mode::Async, k_list_zivara_display_modes, kState},
    {"list_zivara_files", Mode::Async, k_list_zivara_files, kState},
    {"list_zivara_port_forwards", Mode::Sync, k_list_zivara_port_forwards, kState},
    {"list_zivara_terminals", Mode::Async, k_list_zivara_terminals, kState},
    {"lookup_app_feedback_tickets", Mode::Async, k_lookup_app_feedback_tickets, kState},
    {"open_external_url", Mode::Sync, k_open_external_url, kApp},
    {"open_mobile_permission_wizard", Mode::Sync, k_open_mobile_permission_wizard, kApp},
    {"open_settings_window", Mode::Async, k_open_settings_window, kApp},
    {"open_standalone_zivara_window", Mode::Async, k_open_standalone_zivara_window, kApp},
    {"open_vm_zivara_window", Mode::Async, k_open_vm_zivara_window, kState | kApp},
    {"open_zivara_local_terminal_co_view", Mode::Async, k_open_zivara_local_terminal_co_view, kState},
    {"open_zivara_port_forward", Mode::Sync, k_open_zivara_port_forward, kState},
    {"open_zivara_terminal", Mode::Async, k_open_zivara_terminal, kState},
    {"paste_image_to_zivara_terminal", Mode::Async, k_paste_image_to_zivara_terminal, kState},
    {"poll_control_app_sso_login", Mode::Async, k_poll_control_app_sso_login, kApp | kState},
    {"poll_desktop_qr_login", Mode::Async, k_poll_desktop_qr_login, kState},
    {"poll_zivara_frame", Mode::Sync, k_poll_zivara_frame, kState},
    {"poll_zivara_live_meta", Mode::Sync, k_poll_zivara_live_meta, kApp | kState},
    {"poll_zivara_terminal_output", Mode::Sync, k_poll_zivara_terminal_output, kState},
    {"pull_zivara_file_to_local", Mode::Async, k_pull_zivara_file_to_local, kState},
    {"push_local_file_to_zivara", Mode::Async, k_push_local_file_to_zivara, kState},
    {"read_local_clipboard_text", Mode::Async, {}, kApp},
    {"reconnect_host_via_relay", Mode::Async, k_reconnect_host_via_relay, kState},
    {"record_diagnostic_event", Mode::Sync, k_record_diagnostic_event, kNoContext},
    {"record_frontend_fatal_error", Mode::Sync, k_record_frontend_fatal_error, kApp | kState},
    {"refresh_cloud_policy", Mode::Async, {}, kState},
    {"refresh_cloud_session", Mode::Async, {}, kState},
    {"refresh_host_targets", Mode::Async, k_refresh_host_targets, kState},
    {"register_desktop_app_shortcut", Mode::Async, k_register_desktop_app_shortcut, kNoContext},
    {"release_zivara_modifiers", Mode::Async, k_release_zivara_modifiers, kState},
    {"remove_saved_bookmark", Mode::Sync, k_remove_saved_bookmark, kState},
    {"remove_self_hosted_relay", Mode::Sync, k_remove_self_hosted_relay, kState},
    {"remove_zivara_virtual_display", Mode::Async, k_remove_zivara_virtual_display, kState},
    {"rename_zivara_terminal", Mode::Async, k_rename_zivara_terminal, kState},
    {"report_hot_ui_boot_failure", Mode::Sync, k_report_hot_ui_boot_failure, kState},
    {"request_cloud_password_reset", Mode::Async, k_request_cloud_password_reset, kState},
    {"request_desktop_permission", Mode::Async, k_request_desktop_permission, kApp},
    {"request_mobile_screen_capture", Mode::Async, {}, kApp},
    {"request_zivara_keyframe", Mode::Sync, k_request_zivara_keyframe, kState},
    {"reset_host_trust", Mode::Sync, k_reset_host_trust, kState},
    {"reset_zivara_network_stack", Mode::Async, k_reset_zivara_network_stack, kState},
    {"resize_zivara_terminal", Mode::Sync, k_resize_zivara_terminal, kState},
    {"resolve_incoming_control_approval", Mode::Async, k_resolve_incoming_control_approval, kState},
    {"resume_agent_hosting", Mode::Async, {}, kState},
    {"revoke_trusted_controller", Mode::Sync, k_revoke_trusted_controller, kState},
    {"rotate_agent_dynamic_token", Mode::Async, {}, kState},
    {"scan_lan_hosts", Mode::Async, k_scan_lan_hosts, kState},
    {"scan_qr_login_uri", Mode::Async, k_scan_qr_login_uri, kState},
    {"send_zivara_domain_event", Mode::Sync, k_send_zivara_domain_event, kState},
    {"send_zivara_gamepad", Mode::Sync, k_send_zivara_gamepad, kState},
    {"send_zivara_hid_key", Mode::Sync, k_send_zivara_hid_key, kState},
    {"send_zivara_key_combo", Mode::Async, k_send_zivara_key_combo, kState},
    {"send_zivara_multitouch", Mode::Sync, k_send_zivara_multitouch, kState},
    {"send_zivara_nav", Mode::Sync, k_send_zivara_nav, kState},
    {"send_zivara_pointer", Mode::Sync, k_send_zivara_pointer, kState},
    {"send_zivara_text", Mode::Sync, k_send_zivara_text, kState},
    {"send_zivara_video_ack", Mode::Sync, k_send_zivara_video_ack, kState},
    {"send_zivara_wheel", Mode::Sync, k_send_zivara_wheel, kState},
    {"set_agent_host_preferences", Mode::Async, k_set_agent_host_preferences, kApp | kState},
    {"set_agent_security_options", Mode::Async, k_set_agent_security_options, kState},
    {"set_agent_security_pin", Mode::Async, k_set_agent_security_pin, kState},
    {"set_agent_terminal_and_mcp_options", Mode::Async, k_set_agent_terminal_and_mcp_options, kState},
    {"set_android_auto_pip_state", Mode::Sync, k_set_android_auto_pip_state, kApp},
    {"set_host_guard_collapsed", Mode::Async, k_set_host_guard_collapsed, kApp},
    {"set_local_device_name", Mode::Async, k_set_local_device_name, kApp | kState},
    {"set_mcp_allow_operate", Mode::Sync, k_set_mcp_allow_operate, kState},
    {"set_mcp_gateway_enabled", Mode::Sync, k_set_mcp_gateway_enabled, kState},
    {"set_mcp_human_pause", Mode::Sync, k_set_mcp_human_pause, kState},
    {"set_mobile_keep_screen_awake", Mode::Sync, k_set_mobile_keep_screen_awake, kNoContext},
    {"set_mobile_system_bar_theme", Mode::Sync, k_set_mobile_system_bar_theme, kApp},
    {"set_native_pointer_lock", Mode::Sync, k_set_native_pointer_lock, kWindow},
    {"set_private_cloud_config", Mode::Async, k_set_private_cloud_config, kState},
    {"set_zivara_auto_clipboard", Mode::Async, k_set_zivara_auto_clipboard, kState},
    {"set_zivara_clipboard", Mode::Async, k_set_zivara_clipboard, kState},
    {"set_zivara_cursor_capture", Mode::Async, k_set_zivara_cursor_capture, kState},
    {"set_zivara_display_resolution", Mode::Async, k_set_zivara_display_resolution, kState},
    {"set_zivara_stream_quality", Mode::Async, k_set_zivara_stream_quality, kState},
    {"show_main_app_window", Mode::Sync, k_show_main_app_window, kApp},
    {"sign_in_ortelan_account", Mode::Async, k_sign_in_ortelan_account, kState},
    {"sign_out_account", Mode::Sync, {}, kState | kApp},
    {"signal_zivara_terminal", Mode::Sync, k_signal_zivara_terminal, kState},
    {"smart_connect_mesh_node", Mode::Async, k_smart_connect_mesh_node, kState},
    {"stage_local_package_chunk", Mode::Sync, k_stage_local_package_chunk, kState},
    {"start_control_app_sso_login", Mode::Async, k_start_control_app_sso_login, kApp | kState},
    {"start_desktop_qr_login", Mode::Async, k_start_desktop_qr_login, kState},
    {"stop_all_agent_sessions", Mode::Async, k_stop_all_agent_sessions, kState},
    {"submit_anonymous_crash_report", Mode::Async, k_submit_anonymous_crash_report, kApp | kState},
    {"submit_app_feedback", Mode::Async, k_submit_app_feedback, kState},
    {"submit_pending_connect_auth", Mode::Async, k_submit_pending_connect_auth, kState},
    {"subscribe_zivara_stream", Mode::Async, k_subscribe_zivara_stream, kWindow | kState},
    {"sync_dynamic_network_profile", Mode::Async, {}, kState},
    {"sync_ui_preferences", Mode::Sync, k_sync_ui_preferences, kApp | kState},
    {"take_pending_launch_uri", Mode::Sync, {}, kState},
    {"take_pending_package_paths", Mode::Sync, {}, kState},
    {"trigger_macos_filevault_authrestart", Mode::Async, {}, kNoContext},
    {"trigger_mobile_haptic", Mode::Sync, k_trigger_mobile_haptic, kNoContext},
    {"try_silent_upgrade_connection", Mode::Async, k_try_silent_upgrade_connection, kState},
    {"uninstall_macos_prelogin_service", Mode::Async, {}, kNoContext},
    {"uninstall_windows_prelogin_service", Mode::Async, {}, kNoContext},
    {"unsubscribe_zivara_stream", Mode::Async, k_unsubscribe_zivara_stream, kWindow | kState | kApp},
    {"update_account_profile", Mode::Async, k_update_account_profile, kState},
    {"verify_zivara_terminal_access", Mode::Async, k_verify_zivara_terminal_access, kState},
    {"write_local_clipboard_text", Mode::Async, k_write_local_clipboard_text, kApp},
    {"write_zivara_terminal", Mode::Sync, k_write_zivara_terminal, kState},
    {"zivara_sign_out_desktop_device", Mode::Async, k_zivara_sign_out_desktop_device, kState},
};

constexpr bool sorted_and_sized() {
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    if (kTable[i].name.size() < kMinCommandName || kTable[i].name.size() > kMaxCommandName) return false;
    if (i > 0 && !(kTable[i - 1].name < kTable[i].name)) return false;
  }
  return true;
}
static_assert(sorted_and_sized(), "the table must be sorted by name, each name 14 to 35 bytes");

}  // namespace

std::span<const CommandRow> command_table() { return kTable; }

std::optional<std::size_t> find_command(std::string_view name) {
  if (name.size() < kMinCommandName || name.size() > kMaxCommandName) return std::nullopt;
  const auto it = std::lower_bound(std::begin(kTable), std::end(kTable), name,
                                   [](const CommandRow& c, std::string_view n) { return c.name < n; });
  if (it == std::end(kTable) || it->name != name) return std::nullopt;
  return static_cast<std::size_t>(it - std::begin(kTable));
}

}  // namespace wevi_zivara_app_lib::ipc
