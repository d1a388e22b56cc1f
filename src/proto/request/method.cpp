#include "proto/request/method.hpp"

namespace wevi_proto {
namespace {

constexpr std::array<WrpMethodInfo, kWrpMethodCount> kMethods{{
    {"hello", "Hello", false},
    {"submit_auth", "SubmitAuth", false},
    {"list_targets", "ListTargets", true},
    {"start_target", "StartTarget", false},
    {"stop_target", "StopTarget", false},
    {"clone_target", "CloneTarget", false},
    {"subscribe_stream", "SubscribeStream", false},
    {"unsubscribe_stream", "UnsubscribeStream", true},
    {"list_apps", "ListApps", false},
    {"launch_app", "LaunchApp", false},
    {"ensure_app_ready", "EnsureAppReady", false},
    {"upload_package_init", "UploadPackageInit", false},
    {"upload_package_chunk", "UploadPackageChunk", false},
    {"upload_package_commit", "UploadPackageCommit", false},
    {"list_files", "ListFiles", false},
    {"create_dir", "CreateDir", false},
    {"delete_file", "DeleteFile", false},
    {"stat_file", "StatFile", false},
    {"download_file_init", "DownloadFileInit", false},
    {"download_file_chunk", "DownloadFileChunk", false},
    {"download_file_close", "DownloadFileClose", false},
    {"set_blackout_keep_awake", "SetBlackoutKeepAwake", false},
    {"get_clipboard", "GetClipboard", false},
    {"set_clipboard", "SetClipboard", false},
    {"capture_thumbnail", "CaptureThumbnail", false},
    {"inspect_ui_tree", "InspectUiTree", false},
    {"set_stream_quality", "SetStreamQuality", false},
    {"send_key_combo", "SendKeyCombo", false},
    {"set_auto_clipboard", "SetAutoClipboard", false},
    {"set_cursor_capture", "SetCursorCapture", false},
    {"sign_out_host_account", "SignOutHostAccount", true},
    {"list_display_modes", "ListDisplayModes", false},
    {"set_display_resolution", "SetDisplayResolution", false},
    {"create_virtual_display", "CreateVirtualDisplay", false},
    {"remove_virtual_display", "RemoveVirtualDisplay", false},
    {"check_terminal_environment", "CheckTerminalEnvironment", false},
    {"verify_terminal_access", "VerifyTerminalAccess", false},
    {"open_local_terminal_co_view", "OpenLocalTerminalCoView", false},
    {"list_terminals", "ListTerminals", false},
    {"open_terminal", "OpenTerminal", false},
    {"attach_terminal", "AttachTerminal", false},
    {"detach_terminal", "DetachTerminal", false},
    {"rename_terminal", "RenameTerminal", false},
    {"close_terminal", "CloseTerminal", false},
    {"exec_command", "ExecCommand", false},
    {"get_system_telemetry", "GetSystemTelemetry", false},
    {"open_loopback_tunnel", "OpenLoopbackTunnel", false},
    {"loopback_tunnel_write", "LoopbackTunnelWrite", false},
    {"close_loopback_tunnel", "CloseLoopbackTunnel", false},
    {"open_tcp_tunnel", "OpenTcpTunnel", false},
}};

constexpr std::array<std::string_view, kWrpMethodCount> wire_names() {
  std::array<std::string_view, kWrpMethodCount> out{};
  for (std::size_t i = 0; i < kWrpMethodCount; ++i) out[i] = kMethods[i].wire;
  return out;
}
constexpr auto kWireNames = wire_names();

}  // namespace

const WrpMethodInfo& method_info(WrpMethod m) { return kMethods[static_cast<std::size_t>(m)]; }

std::optional<WrpMethod> find_method(std::string_view wire) {
  for (std::size_t i = 0; i < kWrpMethodCount; ++i)
    if (kMethods[i].wire == wire) return static_cast<WrpMethod>(i);
  return std::nullopt;
}

const std::array<std::string_view, kWrpMethodCount>& method_wire_names() { return kWireNames; }

}  // namespace wevi_proto
