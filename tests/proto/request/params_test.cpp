// What each method family adds to the common field rules: required-field
// order, defaults, left-out keys and type faults, on both key orders.
#include <gtest/gtest.h>

#include "proto/request/request.hpp"

namespace wevi_proto {
namespace {

struct Case {
  std::string_view method;
  std::string_view params;
  std::string_view want;  // "ok " + the text form, or the fault text without position
};

void check_both_orders(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string m(c.method), p(c.params);
    for (const std::string& text :
         {"{\"method\":\"" + m + "\",\"params\":" + p + "}", "{\"params\":" + p + ",\"method\":\"" + m + "\"}"}) {
      auto r = WrpRpcRequest::deserialize_json(text);
      EXPECT_EQ(r ? "ok " + r->to_text() : r.error().message, c.want) << text;
    }
  }
}

TEST(WrpRequestParams, SessionOpening) {
  check_both_orders({
      {"hello", R"({"client_id":"c","client_name":"n","client_platform":"linux"})",
       R"(ok {"method":"hello","params":{"client_id":"c","client_name":"n","client_platform":"linux","security_pin":null,"account_token":null,"interactive_auth":false}})"},
      {"hello", R"({"client_name":"n"})", "missing field `client_id`"},
      {"hello", R"({"client_id":"c","client_platform":"linux"})", "missing field `client_name`"},
      {"hello",
       R"({"client_id":"c","client_name":"n","client_platform":"linux","trust_this_device":null,"account_lease":null,"reconnect_ticket":null})",
       R"(ok {"method":"hello","params":{"client_id":"c","client_name":"n","client_platform":"linux","security_pin":null,"account_token":null,"interactive_auth":false}})"},
      {"hello",
       R"({"client_id":"c","client_name":"n","client_platform":"linux","trust_this_device":false,"interactive_auth":true,"x":{}})",
       R"(ok {"method":"hello","params":{"client_id":"c","client_name":"n","client_platform":"linux","security_pin":null,"account_token":null,"trust_this_device":false,"interactive_auth":true}})"},
      {"hello", R"({"client_id":"c","client_name":"n","client_platform":"linux","interactive_auth":null})",
       "invalid type: null, expected a boolean"},
      {"hello", R"({"client_id":"c","client_id":"c","client_name":"n","client_platform":"linux"})",
       "duplicate field `client_id`"},
      {"hello", R"({"client_id":"c","client_name":"n","client_platform":"linux","account_lease":{"lease_id":"l"}})",
       "missing field `user_id`"},
      {"hello", R"({"client_id":"c","client_name":"n","client_platform":"linux","account_lease":7})",
       "invalid type: integer `7`, expected struct DeviceMeshLease"},
      {"hello", R"([])", "invalid type: sequence, expected struct variant WrpRpcRequest::Hello"},
      {"submit_auth", R"({"pin_channel_binding_hex":""})",
       R"(ok {"method":"submit_auth","params":{"pin_channel_binding_hex":""}})"},
      {"submit_auth", R"({"trust_this_device":true})", "missing field `pin_channel_binding_hex`"},
      {"submit_auth", R"({"pin_channel_binding_hex":null})", "invalid type: null, expected a string"},
  });
}

TEST(WrpRequestParams, TargetsStreamsAndCaptures) {
  check_both_orders({
      {"start_target", R"({"target_id":"primary","name":"x"})",
       R"(ok {"method":"start_target","params":{"target_id":"primary"}})"},
      {"start_target", R"(["primary"])", "invalid type: sequence, expected struct variant WrpRpcRequest::StartTarget"},
      {"clone_target", R"({"target_id":"t"})",
       R"(ok {"method":"clone_target","params":{"target_id":"t","new_name":null}})"},
      {"subscribe_stream", R"({"target_id":"t"})", "missing field `max_fps`"},
      {"subscribe_stream", R"({"max_fps":1})", "missing field `target_id`"},
      {"subscribe_stream", R"({"target_id":"t","max_fps":0})",
       R"(ok {"method":"subscribe_stream","params":{"target_id":"t","max_fps":0}})"},
      {"subscribe_stream", R"({"target_id":"t","max_fps":30,"accepted_codecs":null})",
       "invalid type: null, expected a sequence"},
      {"subscribe_stream", R"({"target_id":"t","max_fps":30,"accepted_codecs":["h264"]})",
       "unknown variant `h264`, expected one of `RawRgba`, `ZlibRgba`, `H264AnnexB`, `HevcAnnexB`, `Png`, "
       "`ZlibRgb565`, `ZlibRgb565Delta`"},
      {"subscribe_stream", R"({"target_id":"t","max_fps":30,"accepted_codecs":[{"Png":null}]})",
       R"(ok {"method":"subscribe_stream","params":{"target_id":"t","max_fps":30,"accepted_codecs":["Png"]}})"},
      {"set_stream_quality", R"({"target_id":"t"})", "missing field `preset`"},
      {"set_stream_quality", R"({"preset":"low"})", "missing field `target_id`"},
      {"set_stream_quality", R"({"target_id":"t","preset":"p1080","dynamic_fps":null})",
       R"(ok {"method":"set_stream_quality","params":{"target_id":"t","preset":"balanced","max_fps":null,"max_height_px":null,"bitrate_kbps":null}})"},
      {"set_stream_quality", R"({"target_id":"t","preset":"Ultra"})",
       "unknown variant `Ultra`, expected one of `auto`, `lossless`, `native`, `original`, `p2k`, `p4k`, `ultra`, "
       "`balanced`, `p1080`, `p720`, `smooth`, `low`, `ultra_low`"},
      {"set_stream_quality", R"({"target_id":"t","preset":{"native":null},"dynamic_fps":false})",
       R"(ok {"method":"set_stream_quality","params":{"target_id":"t","preset":"original","max_fps":null,"max_height_px":null,"bitrate_kbps":null,"dynamic_fps":false}})"},
      {"capture_thumbnail", R"({"target_id":"t"})",
       R"(ok {"method":"capture_thumbnail","params":{"target_id":"t","max_width":0,"mcp_origin":false}})"},
      {"capture_thumbnail", R"({"target_id":"t","crop":null,"max_width":null})", "invalid type: null, expected u32"},
      {"capture_thumbnail", R"({"target_id":"t","crop":{"x":1,"y":2,"width":3}})", "missing field `height`"},
      {"inspect_ui_tree", R"({"target_id":"t"})",
       R"(ok {"method":"inspect_ui_tree","params":{"target_id":"t","max_depth":0,"max_nodes":0,"clickable_only":false,"mcp_origin":false}})"},
      {"inspect_ui_tree", R"({"target_id":"t","max_depth":256})", "invalid value: integer `256`, expected u8"},
      {"inspect_ui_tree", R"({"target_id":"t","max_nodes":65536})", "invalid value: integer `65536`, expected u16"},
  });
}

TEST(WrpRequestParams, ApplicationsAndUploads) {
  check_both_orders({
      {"launch_app", R"({"target_id":"t","package_name":"p"})", "missing field `auto_start`"},
      {"launch_app", R"({"target_id":"t","package_name":"p","auto_start":false,"orientation":null})",
       R"(ok {"method":"launch_app","params":{"target_id":"t","package_name":"p","auto_start":false,"orientation":null}})"},
      {"ensure_app_ready", R"({"package_name":"p","target_id":"t"})",
       R"(ok {"method":"ensure_app_ready","params":{"target_id":"t","package_name":"p","orientation":null}})"},
      {"upload_package_init", R"({"upload_id":"u","target_id":"t","file_name":"f","total_bytes":0,"sha256":"s"})",
       "missing field `auto_launch`"},
      {"upload_package_init",
       R"({"upload_id":"u","target_id":"t","file_name":"f","total_bytes":1,"sha256":"s","auto_launch":true,"mcp_origin":null})",
       "invalid type: null, expected a boolean"},
      {"upload_package_init",
       R"({"upload_id":"u","target_id":"t","file_name":"f","total_bytes":1,"sha256":"s","auto_launch":true,"transfer_kind":5})",
       "invalid type: integer `5`, expected a string"},
      {"upload_package_chunk", R"({"upload_id":"u","offset":"0","data_base64":""})",
       "invalid type: string \"0\", expected u64"},
      {"upload_package_chunk", R"({"upload_id":"u","offset":-1,"data_base64":""})",
       "invalid value: integer `-1`, expected u64"},
      {"upload_package_commit", R"({"target_id":"t"})", "missing field `upload_id`"},
  });
}

TEST(WrpRequestParams, Files) {
  check_both_orders({
      {"list_files", R"({"target_id":"t"})",
       R"(ok {"method":"list_files","params":{"target_id":"t","path":null,"mcp_origin":false}})"},
      {"list_files", R"({"target_id":"t","path":null})",
       R"(ok {"method":"list_files","params":{"target_id":"t","path":null,"mcp_origin":false}})"},
      {"create_dir", R"({"target_id":"t"})", "missing field `path`"},
      {"delete_file", R"({"target_id":"t","path":null})", "invalid type: null, expected a string"},
      {"stat_file", R"({"target_id":"t","path":"p","mcp_origin":null})", "invalid type: null, expected a boolean"},
      {"download_file_init", R"({"zivara_path":"p"})", "missing field `transfer_id`"},
      {"download_file_chunk",
       R"({"transfer_id":"x","offset":18446744073709551615,"length":4294967295,"target_id":"t","mcp_origin":null})",
       R"(ok {"method":"download_file_chunk","params":{"transfer_id":"x","offset":18446744073709551615,"length":4294967295}})"},
      {"download_file_chunk", R"({"transfer_id":"x","offset":0,"length":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"download_file_chunk", R"({"transfer_id":"x","offset":0,"length":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"download_file_close", R"(null)",
       "invalid type: null, expected struct variant WrpRpcRequest::DownloadFileClose"},
  });
}

TEST(WrpRequestParams, DeviceControl) {
  check_both_orders({
      {"create_virtual_display", R"({"width":1920,"height":1080})",
       R"(ok {"method":"create_virtual_display","params":{"width":1920,"height":1080,"refresh_rate":0,"hi_dpi":false}})"},
      {"create_virtual_display", R"({"width":1920,"height":1080,"name":null})",
       R"(ok {"method":"create_virtual_display","params":{"width":1920,"height":1080,"refresh_rate":0,"hi_dpi":false}})"},
      {"create_virtual_display", R"({"width":1920,"height":1080,"refresh_rate":null})",
       "invalid type: null, expected u32"},
      {"create_virtual_display", R"({"width":1920})", "missing field `height`"},
      {"create_virtual_display", R"({})", "missing field `width`"},
      {"set_auto_clipboard", R"({"enabled":true,"target_id":"t"})",
       R"(ok {"method":"set_auto_clipboard","params":{"enabled":true}})"},
      {"set_display_resolution", R"({"target_id":"t","width":-1,"height":1})",
       "invalid value: integer `-1`, expected u32"},
      {"set_display_resolution", R"({"target_id":"t","width":1920.0,"height":1})",
       "invalid type: floating point `1920.0`, expected u32"},
      {"set_display_resolution", R"({"target_id":"t","width":"1920","height":1})",
       "invalid type: string \"1920\", expected u32"},
      {"set_blackout_keep_awake", R"({"target_id":"t","enabled":true,"enabled":true})", "duplicate field `enabled`"},
      {"set_cursor_capture", R"({"target_id":"t"})", "missing field `capture_cursor`"},
      {"send_key_combo", R"(["t","ctrl+c"])",
       "invalid type: sequence, expected struct variant WrpRpcRequest::SendKeyCombo"},
      {"set_clipboard", R"({"target_id":"t"})", "missing field `text`"},
  });
}

TEST(WrpRequestParams, Terminals) {
  check_both_orders({
      {"open_terminal", R"({"target_id":"h","cols":80,"rows":24})",
       R"(ok {"method":"open_terminal","params":{"target_id":"h","cols":80,"rows":24,"persistent":true,"mcp_origin":false}})"},
      {"open_terminal", R"({"target_id":"h","cols":80,"rows":24,"custom_title":null,"shell":null,"cwd":null,"env":{}})",
       R"(ok {"method":"open_terminal","params":{"target_id":"h","cols":80,"rows":24,"persistent":true,"mcp_origin":false}})"},
      {"open_terminal", R"({"target_id":"h","cols":80,"rows":24,"persistent":null})",
       "invalid type: null, expected a boolean"},
      {"open_terminal", R"({"target_id":"h","cols":80,"rows":24,"env":null})", "invalid type: null, expected a map"},
      {"open_terminal", R"({"target_id":"h","cols":80,"rows":24,"env":{"A":1}})",
       "invalid type: integer `1`, expected a string"},
      {"open_terminal", R"({"target_id":"h","cols":80,"rows":24,"env":{"A":"1","A":"2"},"persistent":false})",
       R"(ok {"method":"open_terminal","params":{"target_id":"h","cols":80,"rows":24,"env":{"A":"2"},"persistent":false,"mcp_origin":false}})"},
      {"open_terminal", R"({"target_id":"h","cols":65536,"rows":24})", "invalid value: integer `65536`, expected u16"},
      {"attach_terminal", R"({"target_id":"h"})", "missing field `term_id`"},
      {"attach_terminal", R"({"term_id":"x"})", "missing field `target_id`"},
      {"attach_terminal", R"({"target_id":"h","term_id":"x","cols":0,"rows":0,"known_offset":null})",
       R"(ok {"method":"attach_terminal","params":{"target_id":"h","term_id":"x","cols":0,"rows":0}})"},
      {"attach_terminal", R"({"target_id":"h","term_id":"x","cols":1,"rows":1,"known_offset":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"rename_terminal", R"({"target_id":"h","term_id":"x","new_name":"n"})",
       R"(ok {"method":"rename_terminal","params":{"target_id":"h","term_id":"x"}})"},
      {"verify_terminal_access", R"({"target_id":"h"})", "missing field `credential`"},
      {"verify_terminal_access", R"({"target_id":"h","credential":"c"})",
       R"(ok {"method":"verify_terminal_access","params":{"target_id":"h","credential":"c","unlock_desktop":false}})"},
      {"close_terminal", R"({"target_id":"h","term_id":"x","force_kill":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"list_terminals", R"([])", "invalid type: sequence, expected struct variant WrpRpcRequest::ListTerminals"},
  });
  // Same params, same bytes: only the method tells them apart.
  const auto detach = WrpRpcRequest(WrpRpcRequest::DetachTerminal{"h", "t"}).to_text();
  const auto co_view = WrpRpcRequest(WrpRpcRequest::OpenLocalTerminalCoView{"h", "t"}).to_text();
  EXPECT_EQ(detach.substr(detach.find("\"params\"")), co_view.substr(co_view.find("\"params\"")));
}

TEST(WrpRequestParams, ExecAndTunnels) {
  check_both_orders({
      {"exec_command", R"({"req_tag":"r","target_id":"h","command":"ls"})",
       R"(ok {"method":"exec_command","params":{"req_tag":"r","target_id":"h","command":"ls","mcp_origin":false}})"},
      {"exec_command", R"({"req_tag":"r","target_id":"h","command":"ls","args":[]})",
       R"(ok {"method":"exec_command","params":{"req_tag":"r","target_id":"h","command":"ls","mcp_origin":false}})"},
      {"exec_command", R"({"target_id":"h","command":"ls","req_id":1})", "missing field `req_tag`"},
      {"exec_command", R"({"req_tag":"r","target_id":"h","command":"ls","args":null})",
       "invalid type: null, expected a sequence"},
      {"exec_command",
       R"({"req_tag":"r","target_id":"h","command":"ls","stdin":null,"timeout_ms":null,"max_output_bytes":null,"comment":"x"})",
       R"(ok {"method":"exec_command","params":{"req_tag":"r","target_id":"h","command":"ls","mcp_origin":false}})"},
      {"exec_command", R"({"req_tag":"r","target_id":"h","command":"ls","max_output_bytes":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"exec_command", R"({"req_tag":"r","target_id":"h","command":"ls","timeout_ms":18446744073709551615})",
       R"(ok {"method":"exec_command","params":{"req_tag":"r","target_id":"h","command":"ls","timeout_ms":18446744073709551615,"mcp_origin":false}})"},
      {"exec_command", R"({"req_tag":"r","target_id":"h","command":"ls","env":{"A":2}})",
       "invalid type: integer `2`, expected a string"},
      {"open_loopback_tunnel", R"({"tunnel_id":"t","target_id":"h","zivara_loopback_port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {"open_loopback_tunnel", R"({"tunnel_id":"t","target_id":"h","zivara_loopback_port":80,"ttl_secs":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {"open_loopback_tunnel", R"({"tunnel_id":"t","target_id":"h","zivara_loopback_port":80,"ttl_secs":null})",
       R"(ok {"method":"open_loopback_tunnel","params":{"tunnel_id":"t","target_id":"h","zivara_loopback_port":80,"mcp_origin":false}})"},
      {"loopback_tunnel_write", R"({"tunnel_id":"t","data_base64":"","eof":true})",
       R"(ok {"method":"loopback_tunnel_write","params":{"tunnel_id":"t","data_base64":"","eof":true}})"},
      {"loopback_tunnel_write", R"({"tunnel_id":"t","data_base64":"","eof":null})",
       "invalid type: null, expected a boolean"},
      {"close_loopback_tunnel", R"([])",
       "invalid type: sequence, expected struct variant WrpRpcRequest::CloseLoopbackTunnel"},
      {"open_tcp_tunnel", R"({"zivara_host":"h","zivara_port":22})", "missing field `stream_id`"},
      {"open_tcp_tunnel", R"({"stream_id":1,"target_id":"h","zivara_host":"x","zivara_port":-1})",
       "invalid value: integer `-1`, expected u16"},
  });
}

}  // namespace
}  // namespace wevi_proto
