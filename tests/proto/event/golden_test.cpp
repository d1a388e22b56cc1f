// Golden texts of all 30 events: event form, reply form (request number 7)
// and debug form; both written forms read back to the same message.
#include <gtest/gtest.h>

#include <set>

#include "proto/event/message.hpp"

namespace wevi_proto {
namespace {

using M = WrpRpcMessage;

struct Golden {
  WrpRpcMessage message;
  std::string_view event_form;
  std::string_view reply_form;
  std::string_view debug_form;
};

const std::vector<Golden>& goldens() {
  static const std::vector<Golden> g =
      {
          {M::Welcome{"host-1",
                      "Desk",
                      "linux",
                      1,
                      {},
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::nullopt,
                      std::string("ab12"),
                      std::string("cd34"),
                      false},
           R"js({"event":"welcome","data":{"host_id":"host-1","host_name":"Desk","host_platform":"linux","protocol_version":1,"targets":[],"host_identity_pubkey_hex":"ab12","host_transcript_sig_hex":"cd34","trusted_device_enrolled":false}})js",
           R"js({"data":{"host_id":"host-1","host_identity_pubkey_hex":"ab12","host_name":"Desk","host_platform":"linux","host_transcript_sig_hex":"cd34","protocol_version":1,"targets":[],"trusted_device_enrolled":false},"event":"welcome","req_id":7})js",
           R"js(Welcome { host_id: "host-1", host_name: "Desk", host_platform: "linux", protocol_version: 1, targets: [], udp_port: None, udp_key_hex: None, reconnect_ticket: None, network_profile: None, host_identity_pubkey_hex: Some("ab12"), host_transcript_sig_hex: Some("cd34"), trusted_device_enrolled: false })js"},
          {M::AuthPending{"host-1", "Desk", "auth_5b3f8a52-0c1e-4", 30, true, false},
           R"js({"event":"auth_pending","data":{"host_id":"host-1","host_name":"Desk","request_id":"auth_5b3f8a52-0c1e-4","timeout_secs":30,"credential_accepted":true,"manual_approval_active":false}})js",
           R"js({"data":{"credential_accepted":true,"host_id":"host-1","host_name":"Desk","manual_approval_active":false,"request_id":"auth_5b3f8a52-0c1e-4","timeout_secs":30},"event":"auth_pending","req_id":7})js",
           R"js(AuthPending { host_id: "host-1", host_name: "Desk", request_id: "auth_5b3f8a52-0c1e-4", timeout_secs: 30, credential_accepted: true, manual_approval_active: false })js"},
          {M::TargetsSnapshot{{}}, R"js({"event":"targets_snapshot","data":{"targets":[]}})js",
           R"js({"data":{"targets":[]},"event":"targets_snapshot","req_id":7})js",
           R"js(TargetsSnapshot { targets: [] })js"},
          {M::AppsList{"android-1",
                       {ZivaraAppEntry{"com.example.game", "Game", "1.2", true, "landscape", std::nullopt}}},
           R"js({"event":"apps_list","data":{"target_id":"android-1","apps":[{"package_name":"com.example.game","label":"Game","version_name":"1.2","is_game":true,"recommended_orientation":"landscape"}]}})js",
           R"js({"data":{"apps":[{"is_game":true,"label":"Game","package_name":"com.example.game","recommended_orientation":"landscape","version_name":"1.2"}],"target_id":"android-1"},"event":"apps_list","req_id":7})js",
           R"js(AppsList { target_id: "android-1", apps: [ZivaraAppEntry { package_name: "com.example.game", label: "Game", version_name: "1.2", is_game: true, recommended_orientation: "landscape", icon_data_url: None }] })js"},
          {M::AppLaunchProgress{"", "", "booting_vm", 35},
           R"js({"event":"app_launch_progress","data":{"target_id":"","package_name":"","stage":"booting_vm","progress_pct":35}})js",
           R"js({"data":{"package_name":"","progress_pct":35,"stage":"booting_vm","target_id":""},"event":"app_launch_progress","req_id":7})js",
           R"js(AppLaunchProgress { target_id: "", package_name: "", stage: "booting_vm", progress_pct: 35 })js"},
          {M::UploadReady{"0b6f", true},
           R"js({"event":"upload_ready","data":{"upload_id":"0b6f","instant_dedup_hit":true}})js",
           R"js({"data":{"instant_dedup_hit":true,"upload_id":"0b6f"},"event":"upload_ready","req_id":7})js",
           R"js(UploadReady { upload_id: "0b6f", instant_dedup_hit: true })js"},
          {M::UploadAck{"0b6f", 18446744073709551615u},
           R"js({"event":"upload_ack","data":{"upload_id":"0b6f","received_bytes":18446744073709551615}})js",
           R"js({"data":{"received_bytes":18446744073709551615,"upload_id":"0b6f"},"event":"upload_ack","req_id":7})js",
           R"js(UploadAck { upload_id: "0b6f", received_bytes: 18446744073709551615 })js"},
          {M::InstallStatus{"0b6f", "android-1", std::nullopt, "failed", "SHA-256 mismatch (expected a, got b)"},
           R"js({"event":"install_status","data":{"upload_id":"0b6f","target_id":"android-1","package_name":null,"status":"failed","detail":"SHA-256 mismatch (expected a, got b)"}})js",
           R"js({"data":{"detail":"SHA-256 mismatch (expected a, got b)","package_name":null,"status":"failed","target_id":"android-1","upload_id":"0b6f"},"event":"install_status","req_id":7})js",
           R"js(InstallStatus { upload_id: "0b6f", target_id: "android-1", package_name: None, status: "failed", detail: "SHA-256 mismatch (expected a, got b)" })js"},
          {M::ActionOk{"set_stream_quality", "UltraLow"},
           R"js({"event":"action_ok","data":{"action":"set_stream_quality","detail":"UltraLow"}})js",
           R"js({"data":{"action":"set_stream_quality","detail":"UltraLow"},"event":"action_ok","req_id":7})js",
           R"js(ActionOk { action: "set_stream_quality", detail: "UltraLow" })js"},
          {M::ClipboardData{"", "line\n\"q\" 中文"},
           R"js({"event":"clipboard_data","data":{"target_id":"","text":"line\n\"q\" 中文"}})js",
           R"js({"data":{"target_id":"","text":"line\n\"q\" 中文"},"event":"clipboard_data","req_id":7})js",
           R"js(ClipboardData { target_id: "", text: "line\n\"q\" 中文" })js"},
          {M::ThumbnailFrame{"display-0", 640, 360, "iVBORw0KGgo=", 1920, 1080, 77, 18446744073709551615u},
           R"js({"event":"thumbnail_frame","data":{"target_id":"display-0","width":640,"height":360,"png_base64":"iVBORw0KGgo=","source_width":1920,"source_height":1080,"frame_seq":77,"dhash64":18446744073709551615}})js",
           R"js({"data":{"dhash64":18446744073709551615,"frame_seq":77,"height":360,"png_base64":"iVBORw0KGgo=","source_height":1080,"source_width":1920,"target_id":"display-0","width":640},"event":"thumbnail_frame","req_id":7})js",
           R"js(ThumbnailFrame { target_id: "display-0", width: 640, height: 360, png_base64: "iVBORw0KGgo=", source_width: 1920, source_height: 1080, frame_seq: 77, dhash64: Some(18446744073709551615) })js"},
          {M::UiTreeSnapshot{"android-1", "root", 1080, 2400, {}, true},
           R"js({"event":"ui_tree_snapshot","data":{"target_id":"android-1","root_window":"root","monitor_width":1080,"monitor_height":2400,"nodes":[],"truncated":true}})js",
           R"js({"data":{"monitor_height":2400,"monitor_width":1080,"nodes":[],"root_window":"root","target_id":"android-1","truncated":true},"event":"ui_tree_snapshot","req_id":7})js",
           R"js(UiTreeSnapshot { target_id: "android-1", root_window: "root", monitor_width: 1080, monitor_height: 2400, nodes: [], truncated: true })js"},
          {M::FilesList{"display-0",
                        "/Documents",
                        std::string("/"),
                        {ZivaraFileEntry{"a.txt", "/Documents/a.txt", false, 12, 1700000000000}}},
           R"js({"event":"files_list","data":{"target_id":"display-0","current_path":"/Documents","parent_path":"/","entries":[{"name":"a.txt","path":"/Documents/a.txt","is_dir":false,"size_bytes":12,"modified_ms":1700000000000}]}})js", R"js({"data":{"current_path":"/Documents","entries":[{"is_dir":false,"modified_ms":1700000000000,"name":"a.txt","path":"/Documents/a.txt","size_bytes":12}],"parent_path":"/","target_id":"display-0"},"event":"files_list","req_id":7})js",
           R"js(FilesList { target_id: "display-0", current_path: "/Documents", parent_path: Some("/"), entries: [ZivaraFileEntry { name: "a.txt", path: "/Documents/a.txt", is_dir: false, size_bytes: 12, modified_ms: 1700000000000 }] })js"},
          {M::DownloadReady{"7c1e", "a.bin", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           R"js({"event":"download_ready","data":{"transfer_id":"7c1e","file_name":"a.bin","total_bytes":0,"sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}})js",
           R"js({"data":{"file_name":"a.bin","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","total_bytes":0,"transfer_id":"7c1e"},"event":"download_ready","req_id":7})js",
           R"js(DownloadReady { transfer_id: "7c1e", file_name: "a.bin", total_bytes: 0, sha256: "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" })js"},
          {M::DownloadChunk{"7c1e", 262144, true, "QUJD"},
           R"js({"event":"download_chunk","data":{"transfer_id":"7c1e","offset":262144,"eof":true,"data_base64":"QUJD"}})js",
           R"js({"data":{"data_base64":"QUJD","eof":true,"offset":262144,"transfer_id":"7c1e"},"event":"download_chunk","req_id":7})js",
           R"js(DownloadChunk { transfer_id: "7c1e", offset: 262144, eof: true, data_base64: "QUJD" })js"},
          {M::DisplayModes{"display-0",
                           DisplaySize{1920, 1080},
                           DisplaySize{2560, 1440},
                           {DisplayResolutionOption{2560, 1440, true}, DisplayResolutionOption{1920, 1080, false}}},
           R"js({"event":"display_modes","data":{"target_id":"display-0","current":[1920,1080],"original":[2560,1440],"modes":[{"width":2560,"height":1440,"is_native":true},{"width":1920,"height":1080,"is_native":false}]}})js",
           R"js({"data":{"current":[1920,1080],"modes":[{"height":1440,"is_native":true,"width":2560},{"height":1080,"is_native":false,"width":1920}],"original":[2560,1440],"target_id":"display-0"},"event":"display_modes","req_id":7})js",
           R"js(DisplayModes { target_id: "display-0", current: (1920, 1080), original: (2560, 1440), modes: [DisplayResolutionOption { width: 2560, height: 1440, is_native: true }, DisplayResolutionOption { width: 1920, height: 1080, is_native: false }] })js"},
          {M::TerminalEnvironment{"host",
                                  true,
                                  "wevi-mux",
                                  std::string("wevi-mux 1.0"),
                                  {"/bin/bash", "/bin/sh"},
                                  "/bin/bash",
                                  true,
                                  true,
                                  false,
                                  true,
                                  "linux",
                                  std::string("HOST_SCREEN_LOCKED")},
           R"js({"event":"terminal_environment","data":{"target_id":"host","ready":true,"mux_backend":"wevi-mux","mux_version":"wevi-mux 1.0","available_shells":["/bin/bash","/bin/sh"],"default_shell":"/bin/bash","user_logged_in":true,"screen_locked":true,"access_verified":false,"supports_local_co_view":true,"os_platform":"linux","hint":"HOST_SCREEN_LOCKED"}})js",
           R"js({"data":{"access_verified":false,"available_shells":["/bin/bash","/bin/sh"],"default_shell":"/bin/bash","hint":"HOST_SCREEN_LOCKED","mux_backend":"wevi-mux","mux_version":"wevi-mux 1.0","os_platform":"linux","ready":true,"screen_locked":true,"supports_local_co_view":true,"target_id":"host","user_logged_in":true},"event":"terminal_environment","req_id":7})js", R"js(TerminalEnvironment { target_id: "host", ready: true, mux_backend: "wevi-mux", mux_version: Some("wevi-mux 1.0"), available_shells: ["/bin/bash", "/bin/sh"], default_shell: "/bin/bash", user_logged_in: true, screen_locked: true, access_verified: false, supports_local_co_view: true, os_platform: "linux", hint: Some("HOST_SCREEN_LOCKED") })js"},
          {M::TerminalAccessResult{"host", false, 5, 5, "TERM_VERIFY_RATE_LIMITED"},
           R"js({"event":"terminal_access_result","data":{"target_id":"host","verified":false,"attempts_used":5,"max_attempts":5,"message":"TERM_VERIFY_RATE_LIMITED"}})js",
           R"js({"data":{"attempts_used":5,"max_attempts":5,"message":"TERM_VERIFY_RATE_LIMITED","target_id":"host","verified":false},"event":"terminal_access_result","req_id":7})js",
           R"js(TerminalAccessResult { target_id: "host", verified: false, attempts_used: 5, max_attempts: 5, message: "TERM_VERIFY_RATE_LIMITED" })js"},
          {M::TerminalAttached{"host", ZivaraTerminalSummary{}, 1, "delta", ""},
           R"js({"event":"terminal_attached","data":{"target_id":"host","summary":{"term_id":"","osc_title":"","shell":"","foreground_cmd":"","cwd":"","pid":0,"cols":0,"rows":0,"state":"","current_offset":0,"bell_pending":false,"created_at_ms":0,"attached_viewers":0},"term_num":1,"hydrate_mode":"delta","payload_base64":""}})js",
           R"js({"data":{"hydrate_mode":"delta","payload_base64":"","summary":{"attached_viewers":0,"bell_pending":false,"cols":0,"created_at_ms":0,"current_offset":0,"cwd":"","foreground_cmd":"","osc_title":"","pid":0,"rows":0,"shell":"","state":"","term_id":""},"target_id":"host","term_num":1},"event":"terminal_attached","req_id":7})js",
           R"js(TerminalAttached { target_id: "host", summary: ZivaraTerminalSummary { term_id: "", custom_title: None, osc_title: "", shell: "", foreground_cmd: "", cwd: "", pid: 0, cols: 0, rows: 0, state: "", exit_code: None, current_offset: 0, bell_pending: false, created_at_ms: 0, attached_viewers: 0 }, term_num: 1, hydrate_mode: "delta", payload_base64: "" })js"},
          {M::TerminalsSnapshot{"host", {}},
           R"js({"event":"terminals_snapshot","data":{"target_id":"host","sessions":[]}})js",
           R"js({"data":{"sessions":[],"target_id":"host"},"event":"terminals_snapshot","req_id":7})js",
           R"js(TerminalsSnapshot { target_id: "host", sessions: [] })js"},
          {M::TerminalExited{"host", "t-1", 3, -2, "exited_code_-2"},
           R"js({"event":"terminal_exited","data":{"target_id":"host","term_id":"t-1","term_num":3,"exit_code":-2,"reason":"exited_code_-2"}})js",
           R"js({"data":{"exit_code":-2,"reason":"exited_code_-2","target_id":"host","term_id":"t-1","term_num":3},"event":"terminal_exited","req_id":7})js",
           R"js(TerminalExited { target_id: "host", term_id: "t-1", term_num: 3, exit_code: Some(-2), reason: "exited_code_-2" })js"},
          {M::ExecCommandResult{"5f0c", std::nullopt, true, "out", "err", false, 30001},
           R"js({"event":"exec_command_result","data":{"req_tag":"5f0c","timed_out":true,"stdout":"out","stderr":"err","truncated":false,"duration_ms":30001}})js",
           R"js({"data":{"duration_ms":30001,"req_tag":"5f0c","stderr":"err","stdout":"out","timed_out":true,"truncated":false},"event":"exec_command_result","req_id":7})js",
           R"js(ExecCommandResult { req_tag: "5f0c", exit_code: None, timed_out: true, stdout: "out", stderr: "err", truncated: false, duration_ms: 30001 })js"},
          {M::SystemTelemetry{"display-0", ZivaraSystemTelemetry{"Debian", "x86_64", "desk", 3600, 8, 0.1f, 16, 8, 100, 50, 2, false}}, R"js({"event":"system_telemetry","data":{"target_id":"display-0","telemetry":{"os_name":"Debian","arch":"x86_64","hostname":"desk","uptime_secs":3600,"cpu_cores":8,"cpu_usage_pct":0.1,"mem_total_bytes":16,"mem_used_bytes":8,"disk_total_bytes":100,"disk_free_bytes":50,"active_terminals":2,"screen_locked":false}}})js", R"js({"data":{"target_id":"display-0","telemetry":{"active_terminals":2,"arch":"x86_64","cpu_cores":8,"cpu_usage_pct":0.10000000149011612,"disk_free_bytes":50,"disk_total_bytes":100,"hostname":"desk","mem_total_bytes":16,"mem_used_bytes":8,"os_name":"Debian","screen_locked":false,"uptime_secs":3600}},"event":"system_telemetry","req_id":7})js",
           R"js(SystemTelemetry { target_id: "display-0", telemetry: ZivaraSystemTelemetry { os_name: "Debian", arch: "x86_64", hostname: "desk", uptime_secs: 3600, cpu_cores: 8, cpu_usage_pct: 0.1, mem_total_bytes: 16, mem_used_bytes: 8, disk_total_bytes: 100, disk_free_bytes: 50, active_terminals: 2, screen_locked: false } })js"},
          {M::LoopbackTunnelOpened{"tun-5f0c2a9e81d4", 53682},
           R"js({"event":"loopback_tunnel_opened","data":{"tunnel_id":"tun-5f0c2a9e81d4","zivara_loopback_port":53682}})js",
           R"js({"data":{"tunnel_id":"tun-5f0c2a9e81d4","zivara_loopback_port":53682},"event":"loopback_tunnel_opened","req_id":7})js",
           R"js(LoopbackTunnelOpened { tunnel_id: "tun-5f0c2a9e81d4", zivara_loopback_port: 53682 })js"},
          {M::LoopbackTunnelData{"tun-5f0c2a9e81d4", "", true},
           R"js({"event":"loopback_tunnel_data","data":{"tunnel_id":"tun-5f0c2a9e81d4","data_base64":"","eof":true}})js",
           R"js({"data":{"data_base64":"","eof":true,"tunnel_id":"tun-5f0c2a9e81d4"},"event":"loopback_tunnel_data","req_id":7})js",
           R"js(LoopbackTunnelData { tunnel_id: "tun-5f0c2a9e81d4", data_base64: "", eof: true })js"},
          {M::LoopbackTunnelClosed{"tun-5f0c2a9e81d4", "ttl_expired"},
           R"js({"event":"loopback_tunnel_closed","data":{"tunnel_id":"tun-5f0c2a9e81d4","reason":"ttl_expired"}})js",
           R"js({"data":{"reason":"ttl_expired","tunnel_id":"tun-5f0c2a9e81d4"},"event":"loopback_tunnel_closed","req_id":7})js",
           R"js(LoopbackTunnelClosed { tunnel_id: "tun-5f0c2a9e81d4", reason: "ttl_expired" })js"},
          {M::FileStat{"display-0", false, std::nullopt},
           R"js({"event":"file_stat","data":{"target_id":"display-0","exists":false}})js",
           R"js({"data":{"exists":false,"target_id":"display-0"},"event":"file_stat","req_id":7})js",
           R"js(FileStat { target_id: "display-0", exists: false, entry: None })js"},
          {M::TcpTunnelOpened{7, std::string("192.168.1.20:22")},
           R"js({"event":"tcp_tunnel_opened","data":{"stream_id":7,"resolved_addr":"192.168.1.20:22"}})js",
           R"js({"data":{"resolved_addr":"192.168.1.20:22","stream_id":7},"event":"tcp_tunnel_opened","req_id":7})js",
           R"js(TcpTunnelOpened { stream_id: 7, resolved_addr: Some("192.168.1.20:22") })js"},
          {M::SessionKicked{"kicked_by_host_user", "被控端用户已主动断开本次远程连接"},
           R"js({"event":"session_kicked","data":{"reason_code":"kicked_by_host_user","message":"被控端用户已主动断开本次远程连接"}})js",
           R"js({"data":{"message":"被控端用户已主动断开本次远程连接","reason_code":"kicked_by_host_user"},"event":"session_kicked","req_id":7})js",
           R"js(SessionKicked { reason_code: "kicked_by_host_user", message: "被控端用户已主动断开本次远程连接" })js"},
          {M::Error{"PERM_TERMINAL_DISABLED", "PERM_TERMINAL_DISABLED: remote terminal service is disabled on host"},
           R"js({"event":"error","data":{"code":"PERM_TERMINAL_DISABLED","message":"PERM_TERMINAL_DISABLED: remote terminal service is disabled on host"}})js",
           R"js({"data":{"code":"PERM_TERMINAL_DISABLED","message":"PERM_TERMINAL_DISABLED: remote terminal service is disabled on host"},"event":"error","req_id":7})js",
           R"js(Error { code: "PERM_TERMINAL_DISABLED", message: "PERM_TERMINAL_DISABLED: remote terminal service is disabled on host" })js"},
      };
  return g;
}

TEST(WrpEventGolden, EveryEventInEveryForm) {
  std::set<WrpEvent> covered;
  for (const auto& g : goldens()) {
    const std::string_view name = event_wire_name(g.message.event());
    EXPECT_EQ(g.message.to_text(), g.event_form) << name;
    EXPECT_EQ(serialize_rpc_reply(g.message, 7), g.reply_form) << name;
    EXPECT_EQ(serialize_rpc_reply(g.message, std::nullopt), g.event_form) << name;
    EXPECT_EQ(g.message.debug_text(), g.debug_form) << name;
    for (std::string_view text : {g.event_form, g.reply_form}) {
      auto back = M::deserialize_json(text);
      ASSERT_TRUE(back) << name << ": " << back.error().to_string();
      EXPECT_EQ(*back, g.message) << name;
    }
    covered.insert(g.message.event());
  }
  EXPECT_EQ(covered.size(), kWrpEventCount);
}

}  // namespace
}  // namespace wevi_proto
