// Golden texts of every method's params in both writing forms, and both
// forms read back to the same request.
#include <gtest/gtest.h>

#include <set>

#include "proto/request/request.hpp"

namespace wevi_proto {
namespace {

using R = WrpRpcRequest;

struct Golden {
  WrpRpcRequest request;
  std::string_view text;  // compact text form, declaration order
  std::string_view call;  // call path: value form with "req_id" 1, keys sorted
};

const std::vector<Golden>& goldens() {
  static const std::vector<Golden> g = {
      {R::Hello{"5b3f8a52-0c1e-4c2a-9d7e-1f2a3b4c5d6e", "Desk", "linux", std::nullopt, std::nullopt, std::string("u-1"),
                std::string("ab"), std::string("tk:cd"), std::string("ef"), std::string("01"), true,
                cloud::DeviceMeshLease{"l-1", "u-1", "a@b.c", "dev-1", ZivaraNodeKind::LinuxDesktop,
                                       AndroidApkFlavor::Full, "Desk", "linux", "9a", 10, 20, "5e"},
                true},
       R"({"method":"hello","params":{"client_id":"5b3f8a52-0c1e-4c2a-9d7e-1f2a3b4c5d6e","client_name":"Desk","client_platform":"linux","security_pin":null,"account_token":null,"account_user_id":"u-1","pin_channel_binding_hex":"ab","reconnect_ticket":"tk:cd","controller_pubkey_hex":"ef","controller_transcript_sig_hex":"01","trust_this_device":true,"account_lease":{"lease_id":"l-1","user_id":"u-1","email":"a@b.c","device_id":"dev-1","node_kind":"linux_desktop","apk_flavor":"full","display_name":"Desk","os_platform":"linux","public_key_hex":"9a","issued_at_ms":10,"expires_at_ms":20,"signature_hex":"5e"},"interactive_auth":true}})",
       R"({"method":"hello","params":{"account_lease":{"apk_flavor":"full","device_id":"dev-1","display_name":"Desk","email":"a@b.c","expires_at_ms":20,"issued_at_ms":10,"lease_id":"l-1","node_kind":"linux_desktop","os_platform":"linux","public_key_hex":"9a","signature_hex":"5e","user_id":"u-1"},"account_token":null,"account_user_id":"u-1","client_id":"5b3f8a52-0c1e-4c2a-9d7e-1f2a3b4c5d6e","client_name":"Desk","client_platform":"linux","controller_pubkey_hex":"ef","controller_transcript_sig_hex":"01","interactive_auth":true,"pin_channel_binding_hex":"ab","reconnect_ticket":"tk:cd","security_pin":null,"trust_this_device":true},"req_id":1})"},
      {R::SubmitAuth{"ab12", true},
       R"({"method":"submit_auth","params":{"pin_channel_binding_hex":"ab12","trust_this_device":true}})",
       R"({"method":"submit_auth","params":{"pin_channel_binding_hex":"ab12","trust_this_device":true},"req_id":1})"},
      {R::ListTargets{}, R"({"method":"list_targets"})", R"({"method":"list_targets","req_id":1})"},
      {R::StartTarget{"display-0"}, R"({"method":"start_target","params":{"target_id":"display-0"}})",
       R"({"method":"start_target","params":{"target_id":"display-0"},"req_id":1})"},
      {R::StopTarget{"display-0"}, R"({"method":"stop_target","params":{"target_id":"display-0"}})",
       R"({"method":"stop_target","params":{"target_id":"display-0"},"req_id":1})"},
      {R::CloneTarget{"vm-1", std::nullopt},
       R"({"method":"clone_target","params":{"target_id":"vm-1","new_name":null}})",
       R"({"method":"clone_target","params":{"new_name":null,"target_id":"vm-1"},"req_id":1})"},
      {R::SubscribeStream{"display-0", 60, {wire::VideoFrameCodec::HevcAnnexB, wire::VideoFrameCodec::H264AnnexB}},
       R"({"method":"subscribe_stream","params":{"target_id":"display-0","max_fps":60,"accepted_codecs":["HevcAnnexB","H264AnnexB"]}})",
       R"({"method":"subscribe_stream","params":{"accepted_codecs":["HevcAnnexB","H264AnnexB"],"max_fps":60,"target_id":"display-0"},"req_id":1})"},
      {R::SubscribeStream{"display-0", 30, {}, true},
       R"({"method":"subscribe_stream","params":{"target_id":"display-0","max_fps":30,"changed_rects":true}})",
       R"({"method":"subscribe_stream","params":{"changed_rects":true,"max_fps":30,"target_id":"display-0"},"req_id":1})"},
      {R::UnsubscribeStream{}, R"({"method":"unsubscribe_stream"})", R"({"method":"unsubscribe_stream","req_id":1})"},
      {R::ListApps{"android-1"}, R"({"method":"list_apps","params":{"target_id":"android-1"}})",
       R"({"method":"list_apps","params":{"target_id":"android-1"},"req_id":1})"},
      {R::LaunchApp{"android-1", "com.example.game", true, std::string("landscape")},
       R"({"method":"launch_app","params":{"target_id":"android-1","package_name":"com.example.game","auto_start":true,"orientation":"landscape"}})",
       R"({"method":"launch_app","params":{"auto_start":true,"orientation":"landscape","package_name":"com.example.game","target_id":"android-1"},"req_id":1})"},
      {R::EnsureAppReady{"android-1", "com.example.game", std::nullopt},
       R"({"method":"ensure_app_ready","params":{"target_id":"android-1","package_name":"com.example.game","orientation":null}})",
       R"({"method":"ensure_app_ready","params":{"orientation":null,"package_name":"com.example.game","target_id":"android-1"},"req_id":1})"},
      {R::UploadPackageInit{"0b6f", "android-1", "game.apks", 1024, "ab", false, std::nullopt, std::nullopt, false},
       R"({"method":"upload_package_init","params":{"upload_id":"0b6f","target_id":"android-1","file_name":"game.apks","total_bytes":1024,"sha256":"ab","auto_launch":false,"transfer_kind":null,"dest_dir":null,"mcp_origin":false}})",
       R"({"method":"upload_package_init","params":{"auto_launch":false,"dest_dir":null,"file_name":"game.apks","mcp_origin":false,"sha256":"ab","target_id":"android-1","total_bytes":1024,"transfer_kind":null,"upload_id":"0b6f"},"req_id":1})"},
      {R::UploadPackageChunk{"0b6f", 262144, "QUJD"},
       R"({"method":"upload_package_chunk","params":{"upload_id":"0b6f","offset":262144,"data_base64":"QUJD"}})",
       R"({"method":"upload_package_chunk","params":{"data_base64":"QUJD","offset":262144,"upload_id":"0b6f"},"req_id":1})"},
      {R::UploadPackageCommit{"0b6f"}, R"({"method":"upload_package_commit","params":{"upload_id":"0b6f"}})",
       R"({"method":"upload_package_commit","params":{"upload_id":"0b6f"},"req_id":1})"},
      {R::ListFiles{"display-0", std::nullopt, true},
       R"({"method":"list_files","params":{"target_id":"display-0","path":null,"mcp_origin":true}})",
       R"({"method":"list_files","params":{"mcp_origin":true,"path":null,"target_id":"display-0"},"req_id":1})"},
      {R::CreateDir{"display-0", "/home/u/new", false},
       R"({"method":"create_dir","params":{"target_id":"display-0","path":"/home/u/new","mcp_origin":false}})",
       R"({"method":"create_dir","params":{"mcp_origin":false,"path":"/home/u/new","target_id":"display-0"},"req_id":1})"},
      {R::DeleteFile{"display-0", "/home/u/old.txt", true},
       R"({"method":"delete_file","params":{"target_id":"display-0","path":"/home/u/old.txt","mcp_origin":true}})",
       R"({"method":"delete_file","params":{"mcp_origin":true,"path":"/home/u/old.txt","target_id":"display-0"},"req_id":1})"},
      {R::StatFile{"display-0", "/home/u", false},
       R"({"method":"stat_file","params":{"target_id":"display-0","path":"/home/u","mcp_origin":false}})",
       R"({"method":"stat_file","params":{"mcp_origin":false,"path":"/home/u","target_id":"display-0"},"req_id":1})"},
      {R::DownloadFileInit{"7c1e", "display-0", "/home/u/a.bin", false},
       R"({"method":"download_file_init","params":{"transfer_id":"7c1e","target_id":"display-0","zivara_path":"/home/u/a.bin","mcp_origin":false}})",
       R"({"method":"download_file_init","params":{"mcp_origin":false,"target_id":"display-0","transfer_id":"7c1e","zivara_path":"/home/u/a.bin"},"req_id":1})"},
      {R::DownloadFileChunk{"7c1e", 524288, 262144},
       R"({"method":"download_file_chunk","params":{"transfer_id":"7c1e","offset":524288,"length":262144}})",
       R"({"method":"download_file_chunk","params":{"length":262144,"offset":524288,"transfer_id":"7c1e"},"req_id":1})"},
      {R::DownloadFileClose{"7c1e"}, R"({"method":"download_file_close","params":{"transfer_id":"7c1e"}})",
       R"({"method":"download_file_close","params":{"transfer_id":"7c1e"},"req_id":1})"},
      {R::SetBlackoutKeepAwake{"display-0", true},
       R"({"method":"set_blackout_keep_awake","params":{"target_id":"display-0","enabled":true}})",
       R"({"method":"set_blackout_keep_awake","params":{"enabled":true,"target_id":"display-0"},"req_id":1})"},
      {R::GetClipboard{"display-0"}, R"({"method":"get_clipboard","params":{"target_id":"display-0"}})",
       R"({"method":"get_clipboard","params":{"target_id":"display-0"},"req_id":1})"},
      {R::SetClipboard{"display-0", "line 1\n\"quoted\" 中文"},
       R"({"method":"set_clipboard","params":{"target_id":"display-0","text":"line 1\n\"quoted\" 中文"}})",
       R"({"method":"set_clipboard","params":{"target_id":"display-0","text":"line 1\n\"quoted\" 中文"},"req_id":1})"},
      {R::CaptureThumbnail{"display-0", 640, CropRect{10, 20, 300, 200}, true}, R"({"method":"capture_thumbnail","params":{"target_id":"display-0","max_width":640,"crop":{"x":10,"y":20,"width":300,"height":200},"mcp_origin":true}})", R"({"method":"capture_thumbnail","params":{"crop":{"height":200,"width":300,"x":10,"y":20},"max_width":640,"mcp_origin":true,"target_id":"display-0"},"req_id":1})"},
      {R::InspectUiTree{"android-1", 6, 64, true, false},
       R"({"method":"inspect_ui_tree","params":{"target_id":"android-1","max_depth":6,"max_nodes":64,"clickable_only":true,"mcp_origin":false}})",
       R"({"method":"inspect_ui_tree","params":{"clickable_only":true,"max_depth":6,"max_nodes":64,"mcp_origin":false,"target_id":"android-1"},"req_id":1})"},
      {R::SetStreamQuality{"display-0", StreamQualityPreset::UltraLow, 30u, std::nullopt, 2500u, false},
       R"({"method":"set_stream_quality","params":{"target_id":"display-0","preset":"ultra_low","max_fps":30,"max_height_px":null,"bitrate_kbps":2500,"dynamic_fps":false}})",
       R"({"method":"set_stream_quality","params":{"bitrate_kbps":2500,"dynamic_fps":false,"max_fps":30,"max_height_px":null,"preset":"ultra_low","target_id":"display-0"},"req_id":1})"},
      {R::SendKeyCombo{"display-0", "ctrl+alt+t"},
       R"({"method":"send_key_combo","params":{"target_id":"display-0","combo":"ctrl+alt+t"}})",
       R"({"method":"send_key_combo","params":{"combo":"ctrl+alt+t","target_id":"display-0"},"req_id":1})"},
      {R::SetAutoClipboard{true}, R"({"method":"set_auto_clipboard","params":{"enabled":true}})",
       R"({"method":"set_auto_clipboard","params":{"enabled":true},"req_id":1})"},
      {R::SetCursorCapture{"display-0", false},
       R"({"method":"set_cursor_capture","params":{"target_id":"display-0","capture_cursor":false}})",
       R"({"method":"set_cursor_capture","params":{"capture_cursor":false,"target_id":"display-0"},"req_id":1})"},
      {R::SignOutHostAccount{}, R"({"method":"sign_out_host_account"})",
       R"({"method":"sign_out_host_account","req_id":1})"},
      {R::ListDisplayModes{"display-0"}, R"({"method":"list_display_modes","params":{"target_id":"display-0"}})",
       R"({"method":"list_display_modes","params":{"target_id":"display-0"},"req_id":1})"},
      {R::SetDisplayResolution{"display-0", 1920, 1080},
       R"({"method":"set_display_resolution","params":{"target_id":"display-0","width":1920,"height":1080}})",
       R"({"method":"set_display_resolution","params":{"height":1080,"target_id":"display-0","width":1920},"req_id":1})"},
      {R::CreateVirtualDisplay{2560, 1440, 120, true, std::string("Side")},
       R"({"method":"create_virtual_display","params":{"width":2560,"height":1440,"refresh_rate":120,"hi_dpi":true,"name":"Side"}})",
       R"({"method":"create_virtual_display","params":{"height":1440,"hi_dpi":true,"name":"Side","refresh_rate":120,"width":2560},"req_id":1})"},
      {R::RemoveVirtualDisplay{"display-1"},
       R"({"method":"remove_virtual_display","params":{"target_id":"display-1"}})",
       R"({"method":"remove_virtual_display","params":{"target_id":"display-1"},"req_id":1})"},
      {R::CheckTerminalEnvironment{"host"}, R"({"method":"check_terminal_environment","params":{"target_id":"host"}})",
       R"({"method":"check_terminal_environment","params":{"target_id":"host"},"req_id":1})"},
      {R::VerifyTerminalAccess{"host", "246810", true},
       R"({"method":"verify_terminal_access","params":{"target_id":"host","credential":"246810","unlock_desktop":true}})",
       R"({"method":"verify_terminal_access","params":{"credential":"246810","target_id":"host","unlock_desktop":true},"req_id":1})"},
      {R::OpenLocalTerminalCoView{"host", "t-1"},
       R"({"method":"open_local_terminal_co_view","params":{"target_id":"host","term_id":"t-1"}})",
       R"({"method":"open_local_terminal_co_view","params":{"target_id":"host","term_id":"t-1"},"req_id":1})"},
      {R::ListTerminals{"host"}, R"({"method":"list_terminals","params":{"target_id":"host"}})",
       R"({"method":"list_terminals","params":{"target_id":"host"},"req_id":1})"},
      {R::OpenTerminal{"host",
                       std::string("build"),
                       std::string("bash"),
                       120,
                       40,
                       std::string("/tmp"),
                       {{"LANG", "C.UTF-8"}},
                       false,
                       true},
       R"({"method":"open_terminal","params":{"target_id":"host","custom_title":"build","shell":"bash","cols":120,"rows":40,"cwd":"/tmp","env":{"LANG":"C.UTF-8"},"persistent":false,"mcp_origin":true}})",
       R"({"method":"open_terminal","params":{"cols":120,"custom_title":"build","cwd":"/tmp","env":{"LANG":"C.UTF-8"},"mcp_origin":true,"persistent":false,"rows":40,"shell":"bash","target_id":"host"},"req_id":1})"},
      {R::AttachTerminal{"host", "t-1", 120, 40, 4096u},
       R"({"method":"attach_terminal","params":{"target_id":"host","term_id":"t-1","cols":120,"rows":40,"known_offset":4096}})",
       R"({"method":"attach_terminal","params":{"cols":120,"known_offset":4096,"rows":40,"target_id":"host","term_id":"t-1"},"req_id":1})"},
      {R::DetachTerminal{"host", "t-1"},
       R"({"method":"detach_terminal","params":{"target_id":"host","term_id":"t-1"}})",
       R"({"method":"detach_terminal","params":{"target_id":"host","term_id":"t-1"},"req_id":1})"},
      {R::RenameTerminal{"host", "t-1", std::string("logs")},
       R"({"method":"rename_terminal","params":{"target_id":"host","term_id":"t-1","custom_title":"logs"}})",
       R"({"method":"rename_terminal","params":{"custom_title":"logs","target_id":"host","term_id":"t-1"},"req_id":1})"},
      {R::CloseTerminal{"host", "t-1", true},
       R"({"method":"close_terminal","params":{"target_id":"host","term_id":"t-1","force_kill":true}})",
       R"({"method":"close_terminal","params":{"force_kill":true,"target_id":"host","term_id":"t-1"},"req_id":1})"},
      {R::ExecCommand{"5f0c",
                      "host",
                      "ls",
                      {"-l", "/"},
                      std::string("in"),
                      std::nullopt,
                      std::string("/"),
                      {{"A", "1"}},
                      5000u,
                      65536u,
                      true},
       R"({"method":"exec_command","params":{"req_tag":"5f0c","target_id":"host","command":"ls","args":["-l","/"],"stdin":"in","cwd":"/","env":{"A":"1"},"timeout_ms":5000,"max_output_bytes":65536,"mcp_origin":true}})",
       R"({"method":"exec_command","params":{"args":["-l","/"],"command":"ls","cwd":"/","env":{"A":"1"},"max_output_bytes":65536,"mcp_origin":true,"req_tag":"5f0c","stdin":"in","target_id":"host","timeout_ms":5000},"req_id":1})"},
      {R::GetSystemTelemetry{"display-0"}, R"({"method":"get_system_telemetry","params":{"target_id":"display-0"}})",
       R"({"method":"get_system_telemetry","params":{"target_id":"display-0"},"req_id":1})"},
      {R::OpenLoopbackTunnel{"tun_1", "host", 8080, 60u, false},
       R"({"method":"open_loopback_tunnel","params":{"tunnel_id":"tun_1","target_id":"host","zivara_loopback_port":8080,"ttl_secs":60,"mcp_origin":false}})",
       R"({"method":"open_loopback_tunnel","params":{"mcp_origin":false,"target_id":"host","ttl_secs":60,"tunnel_id":"tun_1","zivara_loopback_port":8080},"req_id":1})"},
      {R::LoopbackTunnelWrite{"tun_1", "", true},
       R"({"method":"loopback_tunnel_write","params":{"tunnel_id":"tun_1","data_base64":"","eof":true}})",
       R"({"method":"loopback_tunnel_write","params":{"data_base64":"","eof":true,"tunnel_id":"tun_1"},"req_id":1})"},
      {R::CloseLoopbackTunnel{"tun_1"}, R"({"method":"close_loopback_tunnel","params":{"tunnel_id":"tun_1"}})",
       R"({"method":"close_loopback_tunnel","params":{"tunnel_id":"tun_1"},"req_id":1})"},
      {R::OpenTcpTunnel{7, "host", "[::1]", 22, false},
       R"({"method":"open_tcp_tunnel","params":{"stream_id":7,"target_id":"host","zivara_host":"[::1]","zivara_port":22,"mcp_origin":false}})",
       R"({"method":"open_tcp_tunnel","params":{"mcp_origin":false,"stream_id":7,"target_id":"host","zivara_host":"[::1]","zivara_port":22},"req_id":1})"},
  };
  return g;
}

TEST(WrpRequestGolden, EveryMethodInBothForms) {
  std::set<WrpMethod> covered;
  for (const auto& g : goldens()) {
    const std::string_view name = method_info(g.request.method()).wire;
    EXPECT_EQ(g.request.to_text(), g.text) << name;
    EXPECT_EQ(serialize_call(g.request, 1), g.call) << name;
    for (std::string_view text : {g.text, g.call}) {
      auto back = R::deserialize_json(text);
      ASSERT_TRUE(back) << name << ": " << back.error().to_string();
      EXPECT_EQ(*back, g.request) << name;
    }
    covered.insert(g.request.method());
  }
  EXPECT_EQ(covered.size(), std::variant_size_v<R::Params>);
}

}  // namespace
}  // namespace wevi_proto
