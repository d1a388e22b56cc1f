// The event envelope: key orders, the event name forms, the array form,
// faults naming the variant, and the reply form's number.
#include <gtest/gtest.h>

#include "proto/event/message.hpp"
#include "proto/request/request.hpp"

namespace wevi_proto {
namespace {

std::string outcome(std::string_view text) {
  auto m = WrpRpcMessage::deserialize_json(text);
  return m ? "ok " + m->to_text() : m.error().to_string();
}

TEST(WrpEventEnvelope, ExampleTexts) {
  const WrpRpcMessage empty{WrpRpcMessage::TargetsSnapshot{}};
  EXPECT_EQ(serialize_rpc_reply(empty, std::nullopt), R"({"event":"targets_snapshot","data":{"targets":[]}})");
  EXPECT_EQ(serialize_rpc_reply(empty, 7), R"({"data":{"targets":[]},"event":"targets_snapshot","req_id":7})");
  EXPECT_EQ(serialize_rpc_reply(empty, 0), R"({"data":{"targets":[]},"event":"targets_snapshot","req_id":0})");
  EXPECT_EQ(serialize_rpc_reply(empty, UINT64_MAX),
            R"({"data":{"targets":[]},"event":"targets_snapshot","req_id":18446744073709551615})");
}

TEST(WrpEventEnvelope, ReadingRules) {
  const std::string err = R"({"code":"c","message":"m"})";
  const std::string ok_err = R"(ok {"event":"error","data":{"code":"c","message":"m"}})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"event":"error","data":)" + err + "}", ok_err},
      {R"({"data":)" + err + R"(,"event":"error"})", ok_err},
      {R"({"x":1,"data":)" + err + R"(,"y":[{}],"event":"error","req_id":"z"})", ok_err},
      // Content read ahead as the variant the text's end names: kept only
      // when the tag agrees, and a repeat after it is still a duplicate.
      {R"({"data":)" + err + R"(,"event":"error","note":{"event":"welcome"}})", ok_err},
      {R"({"data":)" + err + R"(,"event":"error","event":"error"})", "duplicate field `event` at line 1 column 58"},
      {R"({"data":)" + err + R"(,"data":{},"event":"error"})", "duplicate field `data` at line 1 column 41"},
      {R"({"data":{"code":"c"},"event":"error"})", "missing field `message` at line 1 column 20"},
      {R"({"event":{"error":null},"data":)" + err + "}", ok_err},
      {R"(["error",)" + err + "]", ok_err},
      {R"( {"event":"error","data":)" + err + "} \n", ok_err},
      {R"({"event":"welcome"})", "missing field `data` at line 1 column 19"},
      {R"({"data":{}})", "missing field `event` at line 1 column 11"},
      {"{}", "missing field `event` at line 1 column 2"},
      {R"({"event":"error","event":"error","data":{}})", "duplicate field `event` at line 1 column 24"},
      {R"({"data":{},"data":{},"event":"error"})", "duplicate field `data` at line 1 column 17"},
      {R"({"event":"error","data":null})",
       "invalid type: null, expected struct variant WrpRpcMessage::Error at line 1 column 28"},
      {R"({"event":"welcome","data":[]})",
       "invalid type: sequence, expected struct variant WrpRpcMessage::Welcome at line 1 column 28"},
      {R"({"data":"x","event":"file_stat"})",
       "invalid type: string \"x\", expected struct variant WrpRpcMessage::FileStat at line 1 column 11"},
      {R"({"event":"error","data":{"code":"c"}})", "missing field `message` at line 1 column 36"},
      {R"({"event":{"error":1},"data":{}})", "invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"({"event":5,"data":{}})", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"([{"error":null},{}])", "invalid type: map, expected variant identifier at line 1 column 15"},
      {"[]", "invalid length 0, expected adjacently tagged enum WrpRpcMessage at line 1 column 2"},
      {R"(["error"])", "invalid length 1, expected adjacently tagged enum WrpRpcMessage at line 1 column 9"},
      {R"(["error",)" + err + ",1]", "trailing characters at line 1 column 37"},
      {R"(["error",)" + err + ",]", "trailing comma at line 1 column 37"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum WrpRpcMessage at line 1 column 1"},
      {R"({"event":"error","data":)" + err + "}x", "trailing characters at line 1 column 52"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(text), want) << text;
}

// The number read with the message is the pre-scan's, the message the same
// as read alone: numbered or not, in any key order, whether it parses or not.
TEST(WrpEventEnvelope, RequestNumberReadWithTheMessage) {
  const std::string err = R"({"code":"c","message":"m"})";
  const std::string cases[] = {
      serialize_rpc_reply(WrpRpcMessage::TargetsSnapshot{}, 7),
      serialize_rpc_reply(WrpRpcMessage::TargetsSnapshot{}, UINT64_MAX),
      serialize_rpc_reply(WrpRpcMessage::TargetsSnapshot{}, std::nullopt),
      R"({"req_id":3,"event":"error","data":)" + err + "}",
      R"({"req_id":3,"data":)" + err + R"(,"event":"error","req_id":4})",
      R"({"req_id":3,"data":)" + err + R"(,"event":"error","req_id":-1})",
      R"({"req_id":1.5,"event":"error","data":)" + err + "}",
      R"({"req_id":"3","event":"error","data":)" + err + "}",
      R"({"event":"error","data":{"code":"c","message":"m","req_id":5}})",
      R"(["error",)" + err + "]",
      R"({"event":"nope","data":{},"req_id":8})",
      R"({"data":{"code":1},"event":"error","req_id":9})",
      R"({"event":"error","data":{},"req_id":10} x)",
      R"({"req_id":11,"event":"error")",
  };
  for (const auto& text : cases) {
    std::optional<std::uint64_t> id = 12345;
    auto with = WrpRpcMessage::deserialize_json(text, &id);
    EXPECT_EQ(id, scan_request_id(text)) << text;
    auto alone = WrpRpcMessage::deserialize_json(text);
    ASSERT_EQ(with.has_value(), alone.has_value()) << text;
    if (with)
      EXPECT_EQ(*with, *alone) << text;
    else
      EXPECT_EQ(with.error().to_string(), alone.error().to_string()) << text;
  }
}

// Values of skipped keys are skipped whatever their depth; "data" is read
// into a value, so its depth counts on both paths.
TEST(WrpEventEnvelope, SkippedValuesHaveNoDepthLimit) {
  auto nest = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string ok = R"(ok {"event":"targets_snapshot","data":{"targets":[]}})";
  EXPECT_EQ(outcome(R"({"event":"targets_snapshot","x":)" + nest(128) + R"(,"data":{"targets":[]}})"), ok);
  EXPECT_EQ(outcome(R"({"x":)" + nest(128) + R"(,"event":"targets_snapshot","data":{"targets":[]}})"), ok);
  EXPECT_EQ(outcome(R"({"data":{"targets":[]},"x":)" + nest(20000) + R"(,"event":"targets_snapshot"})"), ok);
  EXPECT_EQ(outcome(R"({"event":"targets_snapshot","data":{"targets":[],"y":)" + nest(500) + "}}"), ok);
  for (const std::string& text : {R"({"event":"error","data":{"code":"c","message":"m","y":)" + nest(126) + "}}",
                                  R"({"data":{"code":"c","message":"m","y":)" + nest(126) + R"(},"event":"error"})"}) {
    const std::string deeper = outcome(text);
    // Tag first the unknown "y" is skipped; captured first it is part of data.
    if (text.starts_with(R"({"event")"))
      EXPECT_EQ(deeper, R"(ok {"event":"error","data":{"code":"c","message":"m"}})");
    else
      EXPECT_EQ(deeper.substr(0, 24), "recursion limit exceeded");
  }
}

// A repeated key with a malformed second value is the duplicate in both key
// orders; a positional record with too many values in captured data counts them.
TEST(WrpEventEnvelope, DuplicatesAndLongArraysInCapturedData) {
  for (const std::string& text : {std::string(R"({"event":"error","data":{"code":"c","code":[}})"),
                                  std::string(R"({"data":{"code":"c","code":[},"event":"error"})")}) {
    auto m = WrpRpcMessage::deserialize_json(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "duplicate field `code`") << text;
  }
  const std::string modes = R"({"target_id":"t","modes":[[1,2,true,5]]})";
  auto tag_first = WrpRpcMessage::deserialize_json(R"({"event":"display_modes","data":)" + modes + "}");
  auto captured = WrpRpcMessage::deserialize_json(R"({"data":)" + modes + R"(,"event":"display_modes"})");
  ASSERT_FALSE(tag_first);
  ASSERT_FALSE(captured);
  EXPECT_EQ(tag_first.error().message, "trailing characters");
  EXPECT_EQ(captured.error().message, "invalid length 4, expected 3 elements in sequence");
}

TEST(WrpEventEnvelope, UnknownEventListsAllThirty) {
  for (std::string_view name : {"Error", "ERROR", " error", "error ", "welcom"}) {
    auto m = WrpRpcMessage::deserialize_json("{\"event\":\"" + std::string(name) + "\",\"data\":{}}");
    ASSERT_FALSE(m);
    EXPECT_TRUE(
        m.error().message.starts_with("unknown variant `" + std::string(name) + "`, expected one of `welcome`, "));
    EXPECT_TRUE(m.error().message.ends_with("`session_kicked`, `error`")) << m.error().message;
    auto direct = WrpRpcMessage::from_wire_name(name);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message, m.error().message);
  }
  EXPECT_EQ(WrpRpcMessage::from_wire_name("tcp_tunnel_opened"), WrpEvent::TcpTunnelOpened);
}

// Each event's particular field rules, both key orders.
TEST(WrpEventEnvelope, FieldRules) {
  struct Case {
    std::string_view event;
    std::string_view data;
    std::string_view want;  // "ok " + event form, or the fault text without position
  };
  const Case cases[] = {
      {"welcome",
       R"({"host_id":"h","host_name":"n","host_platform":"linux","protocol_version":4294967295,"targets":[],"udp_port":null,"network_profile":null})",
       R"(ok {"event":"welcome","data":{"host_id":"h","host_name":"n","host_platform":"linux","protocol_version":4294967295,"targets":[],"trusted_device_enrolled":false}})"},
      {"welcome", R"({"host_id":"h","host_name":"n","host_platform":"linux","protocol_version":1})",
       "missing field `targets`"},
      {"welcome",
       R"({"host_id":"h","host_name":"n","host_platform":"linux","protocol_version":1,"targets":[],"trusted_device_enrolled":null})",
       "invalid type: null, expected a boolean"},
      {"welcome",
       R"({"host_id":"h","host_name":"n","host_platform":"linux","protocol_version":1,"targets":[],"udp_port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {"welcome", R"({"host_id":"h","host_name":"n","host_platform":"linux","protocol_version":-1,"targets":[]})",
       "invalid value: integer `-1`, expected u32"},
      {"auth_pending",
       R"({"host_id":"h","host_name":"n","request_id":"r","timeout_secs":65535,"credential_accepted":true})",
       "missing field `manual_approval_active`"},
      {"app_launch_progress", R"({"target_id":"","package_name":"","stage":"s","progress_pct":256})",
       "invalid value: integer `256`, expected u8"},
      {"app_launch_progress", R"({"target_id":"","package_name":"","stage":"s","progress_pct":35.5})",
       "invalid type: floating point `35.5`, expected u8"},
      {"upload_ready", R"({"upload_id":"u","instant_dedup_hit":1})", "invalid type: integer `1`, expected a boolean"},
      {"install_status", R"({"upload_id":"u","target_id":"t","status":"succeeded","detail":"d"})",
       R"(ok {"event":"install_status","data":{"upload_id":"u","target_id":"t","package_name":null,"status":"succeeded","detail":"d"}})"},
      {"files_list", R"({"target_id":"t","current_path":"/","parent_path":null,"entries":[]})",
       R"(ok {"event":"files_list","data":{"target_id":"t","current_path":"/","entries":[]}})"},
      {"file_stat", R"({"target_id":"t","entry":null})", "missing field `exists`"},
      {"download_chunk", R"({"transfer_id":"x","offset":0,"eof":"true","data_base64":""})",
       "invalid type: string \"true\", expected a boolean"},
      {"thumbnail_frame", R"({"target_id":"t","width":1,"height":1,"png_base64":"","dhash64":null})",
       R"(ok {"event":"thumbnail_frame","data":{"target_id":"t","width":1,"height":1,"png_base64":"","source_width":0,"source_height":0,"frame_seq":0}})"},
      {"thumbnail_frame", R"({"target_id":"t","width":1,"height":1,"png_base64":"","dhash64":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"ui_tree_snapshot",
       R"({"target_id":"t","root_window":"r","monitor_width":1,"monitor_height":1,"nodes":[],"truncated":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"display_modes", R"({"target_id":"t","current":[1920],"original":[1,1],"modes":[]})",
       "invalid length 1, expected a tuple of size 2"},
      {"display_modes", R"({"target_id":"t","current":{"width":1,"height":1},"original":[1,1],"modes":[]})",
       "invalid type: map, expected a tuple of size 2"},
      {"system_telemetry", R"({"target_id":"t","telemetry":null})",
       "invalid type: null, expected struct ZivaraSystemTelemetry"},
      {"terminal_access_result",
       R"({"target_id":"t","verified":false,"attempts_used":256,"max_attempts":5,"message":"m"})",
       "invalid value: integer `256`, expected u8"},
      {"exec_command_result",
       R"({"req_tag":"r","exit_code":2147483647,"timed_out":false,"stdout":"","stderr":"","truncated":false,"duration_ms":0})",
       R"(ok {"event":"exec_command_result","data":{"req_tag":"r","exit_code":2147483647,"timed_out":false,"stdout":"","stderr":"","truncated":false,"duration_ms":0}})"},
      {"terminal_attached",
       R"({"target_id":"t","summary":null,"term_num":1,"hydrate_mode":"delta","payload_base64":""})",
       "invalid type: null, expected struct ZivaraTerminalSummary"},
      {"terminal_exited", R"({"target_id":"host","term_id":"x","term_num":65536,"reason":"terminated"})",
       "invalid value: integer `65536`, expected u16"},
      {"terminal_exited", R"({"target_id":"host","term_id":"x","term_num":1,"exit_code":null})",
       "missing field `reason`"},
      {"loopback_tunnel_opened", R"({"tunnel_id":"t","zivara_loopback_port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {"tcp_tunnel_opened", R"({"stream_id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"tcp_tunnel_opened", R"({"stream_id":0,"resolved_addr":null})",
       R"(ok {"event":"tcp_tunnel_opened","data":{"stream_id":0}})"},
  };
  for (const auto& c : cases) {
    const std::string e(c.event), d(c.data);
    for (const std::string& text :
         {"{\"event\":\"" + e + "\",\"data\":" + d + "}", "{\"data\":" + d + ",\"event\":\"" + e + "\"}"}) {
      auto m = WrpRpcMessage::deserialize_json(text);
      EXPECT_EQ(m ? "ok " + m->to_text() : m.error().message, c.want) << text;
    }
  }
}

TEST(WrpEventEnvelope, FloatsWidenOnlyInTheReplyForm) {
  ZivaraSystemTelemetry t;
  t.cpu_usage_pct = 0.1f;
  const WrpRpcMessage m{WrpRpcMessage::SystemTelemetry{"t", t}};
  EXPECT_NE(m.to_text().find("\"cpu_usage_pct\":0.1,"), std::string::npos);
  EXPECT_NE(serialize_rpc_reply(m, 1).find("\"cpu_usage_pct\":0.10000000149011612,"), std::string::npos);
}

}  // namespace
}  // namespace wevi_proto
