// The signaling envelope: the exact text of every message type, the two
// reading paths (type first, payload first) and the array form, and the
// payload rules shared by every type.
#include <gtest/gtest.h>

#include <string>

#include "proto/json/record.hpp"
#include "proto/signal/envelope.hpp"

namespace {

using wevi_proto::cloud::SignalEnvelope;

constexpr std::string_view kNode =
    R"({"device_id":"n1","user_id":"u","display_name":"Desk","os_platform":"linux","node_kind":"linux_desktop","online":true,"wrp_port":17580,"lan_addrs":["192.168.1.5:17580"],"wan_addrs":[],"requires_pin":false,"targets":[],"last_seen_ms":5})";
constexpr std::string_view kCert =
    R"({"node_id":"r1","display_name":"Relay","region":"cn-east","ws_url":"wss://r1.example.com","node_pubkey_hex":"aa","issued_at_ms":1,"expires_at_ms":2,"signature_hex":"bb"})";
constexpr std::string_view kRegistration =
    R"({"device_id":"d","display_name":"Desk","os_platform":"linux","node_kind":"linux_desktop","public_key_hex":"","wrp_port":0,"lan_addrs":[],"wan_addrs":[],"requires_pin":true,"targets":[]})";
constexpr std::string_view kDirective =
    R"({"primary_cloud_base_url":"https://a.example.com","fallback_cloud_base_urls":["https://b.example.com"],"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"cc"})";

std::string s(std::string_view a) { return std::string(a); }

// The compact text of the default profile with the given revision.
std::string profile(std::uint64_t revision) {
  wevi_proto::policy::DynamicNetworkProfile p;
  p.revision = revision;
  return wevi_proto::json::write_text(p);
}

// Every type: its writer's exact text, which reads back to an equal envelope
// and is written again unchanged.
TEST(SignalEnvelope, EveryTypeWritesItsGoldenTextAndReadsBack) {
  const std::string goldens[] = {
      R"({"type":"authenticate_session","payload":{"access_token":"at","controller_device_id":""}})",
      R"({"type":"register_device","payload":{"access_token":"at","registration":)" + s(kRegistration) + "}}",
      R"({"type":"registered","payload":{"device_id":"d","nodes":[],"display_name":"","avatar":""}})",
      R"({"type":"registered","payload":{"device_id":"d","nodes":[)" + s(kNode) + R"(],"network_profile":)" +
          profile(3) + R"(,"relay_nodes":[)" + s(kCert) +
          R"(],"display_name":"阿明","avatar":"data:image/png;base64,AA=="}})",
      R"({"type":"heartbeat","payload":{"device_id":"d","targets":[]}})",
      R"({"type":"heartbeat","payload":{"device_id":"d","targets":[],"lan_addrs":["10.0.0.2:17580"],"wan_addrs":["[2001:db8::1]:17580","udp://203.0.113.9:40000"]}})",
      R"({"type":"heartbeat_ack","payload":{"server_time_ms":18446744073709551615}})",
      R"({"type":"directory_snapshot","payload":{"nodes":[)" + s(kNode) + "]}}",
      R"({"type":"relay_open","payload":{"session_id":"s","host_device_id":"h","relay_ws_url":"wss://r1.example.com/v1/relay/s","host_token":"t","is_self_hosted":false}})",
      R"({"type":"relay_open","payload":{"session_id":"s","host_device_id":"h","relay_ws_url":"wss://r1.example.com/v1/relay/s","host_token":"t","is_self_hosted":true,"relay_cert":)" +
          s(kCert) + "}}",
      R"({"type":"ephemeral_self_hosted_bridge","payload":{"target_device_id":"h","session_id":"s","relay_ws_url":"ws://10.0.0.3:8080/v1/relay/s","host_token":"t"}})",
      R"({"type":"punch_hole_request","payload":{"target_device_id":"h","session_id":"0f8b7a52-1d1c-4b8e-9a55-2f0d3c4e5a6b","controller_addrs":[]}})",
      R"({"type":"punch_hole_offer","payload":{"session_id":"s","controller_device_id":"c","peer_addrs":["udp://198.51.100.7:5000"]}})",
      R"({"type":"punch_hole_ready","payload":{"target_device_id":"c","session_id":"s","host_addrs":["203.0.113.9:17580"]}})",
      R"({"type":"profile_updated","payload":{"display_name":"n","avatar":"","updated_at_ms":0}})",
      R"({"type":"network_profile_updated","payload":{"network_profile":)" + profile(7) + "}}",
      R"({"type":"cloud_endpoint_migrated","payload":{"directive":)" + s(kDirective) + "}}",
      R"({"type":"zivara_account_sign_out","payload":{"target_device_id":"d","reason":""}})",
      R"({"type":"relay_traffic_receipt","payload":{"session_id":"s","role":"host","tx_bytes":1,"rx_bytes":18446744073709551615,"closed":false}})",
      R"({"type":"error","payload":{"code":"target_offline","message":"目标离线 \"x\"\n"}})",
  };
  std::size_t seen = 0;
  std::array<bool, SignalEnvelope::kTypeCount> covered{};
  for (const std::string& text : goldens) {
    const auto env = SignalEnvelope::deserialize_json(text);
    ASSERT_TRUE(env) << text << "\n" << env.error().to_string();
    EXPECT_EQ(env->serialize_json(), text);
    const auto again = SignalEnvelope::deserialize_json(env->serialize_json());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *env);
    covered[env->payload().index()] = true;
    ++seen;
  }
  for (std::size_t i = 0; i < covered.size(); ++i) EXPECT_TRUE(covered[i]) << SignalEnvelope::type_names()[i];
  EXPECT_EQ(seen, std::size(goldens));
}

TEST(SignalEnvelope, WritesFromRecordsLeaveOutOnlyTheNamedKeys) {
  SignalEnvelope::Registered reg;
  reg.device_id = "d";
  EXPECT_EQ(SignalEnvelope(reg).serialize_json(),
            R"({"type":"registered","payload":{"device_id":"d","nodes":[],"display_name":"","avatar":""}})");
  SignalEnvelope::Heartbeat hb;
  hb.device_id = "d";
  hb.wan_addrs = {"1.2.3.4:5"};
  EXPECT_EQ(SignalEnvelope(hb).serialize_json(),
            R"({"type":"heartbeat","payload":{"device_id":"d","targets":[],"wan_addrs":["1.2.3.4:5"]}})");
  EXPECT_EQ(
      SignalEnvelope(SignalEnvelope::PunchHoleRequest{"h", "s", {}}).serialize_json(),
      R"({"type":"punch_hole_request","payload":{"target_device_id":"h","session_id":"s","controller_addrs":[]}})");
  EXPECT_EQ(SignalEnvelope(SignalEnvelope::HeartbeatAck{}).type_name(), "heartbeat_ack");
  // Tokens are written in JSON but never shown in the debug form.
  const SignalEnvelope::AuthenticateSession auth{"secret-token", "c"};
  EXPECT_EQ(SignalEnvelope(auth).serialize_json(),
            R"({"type":"authenticate_session","payload":{"access_token":"secret-token","controller_device_id":"c"}})");
  EXPECT_EQ(wevi_proto::json::debug_text(auth),
            R"(AuthenticateSession { access_token: <redacted>, controller_device_id: "c" })");
}

std::string outcome(std::string_view text) {
  const auto env = SignalEnvelope::deserialize_json(text);
  return env ? "ok " + env->serialize_json() : env.error().to_string();
}

TEST(SignalEnvelope, EnvelopeReadingRules) {
  const std::string ack = R"(ok {"type":"heartbeat_ack","payload":{"server_time_ms":0}})";
  const std::string names =
      "`authenticate_session`, `register_device`, `registered`, `heartbeat`, `heartbeat_ack`, "
      "`directory_snapshot`, `relay_open`, `ephemeral_self_hosted_bridge`, `punch_hole_request`, "
      "`punch_hole_offer`, `punch_hole_ready`, `profile_updated`, `network_profile_updated`, "
      "`cloud_endpoint_migrated`, `zivara_account_sign_out`, `relay_traffic_receipt`, `error`";
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"type":"heartbeat_ack","payload":{}})", ack},
      {R"({"payload":{},"type":"heartbeat_ack"})", ack},
      {R"( {"a":[{"b":null}],"payload":{"x":1},"m":2,"type":"heartbeat_ack","z":{}} )", ack},
      {R"(["heartbeat_ack",{}])", ack},
      {R"({"type":"heartbeat_ack"})", "missing field `payload` at line 1 column 24"},
      {R"({"type":"heartbeat_ack","payload":null})",
       "invalid type: null, expected struct variant SignalEnvelope::HeartbeatAck at line 1 column 38"},
      {R"({"payload":{}})", "missing field `type` at line 1 column 14"},
      {"{}", "missing field `type` at line 1 column 2"},
      {R"({"type":"heartbeat_ack","type":"heartbeat_ack","payload":{}})", "duplicate field `type` at line 1 column 30"},
      {R"({"type":"heartbeat_ack","payload":{},"type":"x"})", "duplicate field `type` at line 1 column 43"},
      {R"({"payload":{},"type":"heartbeat_ack","payload":{}})", "duplicate field `payload` at line 1 column 46"},
      {R"({"payload":{},"payload":{},"type":"heartbeat_ack"})", "duplicate field `payload` at line 1 column 23"},
      {R"({"type":"Heartbeat_ack","payload":{}})",
       "unknown variant `Heartbeat_ack`, expected one of " + names + " at line 1 column 23"},
      {R"({"type":5,"payload":{}})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
      {"[]", "invalid length 0, expected adjacently tagged enum SignalEnvelope at line 1 column 2"},
      {R"(["heartbeat_ack"])", "invalid length 1, expected adjacently tagged enum SignalEnvelope at line 1 column 17"},
      {R"(["heartbeat_ack",{},{}])", "trailing characters at line 1 column 21"},
      {R"("heartbeat_ack")",
       "invalid type: string \"heartbeat_ack\", expected adjacently tagged enum SignalEnvelope at line 1 column 15"},
      {R"({"type":"heartbeat_ack","payload":{}} {})", "trailing characters at line 1 column 39"},
      {R"({"type":"heartbeat_ack","payload":{})", "EOF while parsing an object at line 1 column 36"},
      {R"({"type":"heartbeat_ack","payload":[]})",
       "invalid type: sequence, expected struct variant SignalEnvelope::HeartbeatAck at line 1 column 36"},
      {R"({"type":"error","payload":["c","m"]})",
       "invalid type: sequence, expected struct variant SignalEnvelope::Error at line 1 column 35"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(text), want) << text;

  // Nesting: a skipped key's value is skipped whatever its depth; a payload
  // captured before its type is read into a value, so its depth counts.
  const std::string nest = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(outcome(R"({"x":)" + nest + R"(,"type":"heartbeat_ack","payload":{}})"),
            R"(ok {"type":"heartbeat_ack","payload":{"server_time_ms":0}})");
  EXPECT_EQ(outcome(R"({"type":"heartbeat_ack","payload":{"x":)" + nest + "}}"),
            R"(ok {"type":"heartbeat_ack","payload":{"server_time_ms":0}})");
  EXPECT_NE(outcome(R"({"payload":{"x":)" + nest + R"(},"type":"heartbeat_ack"})").find("recursion limit exceeded"),
            std::string::npos);
}

// The payload rules of every type, each case read with the type first and
// with the payload first: same result, same fault text.
TEST(SignalEnvelope, PayloadReadingRulesOnBothPaths) {
  struct Case {
    std::string_view type;
    std::string payload;
    std::string want;  // "ok <written payload>" or the fault without its position
  };
  const std::string node(kNode), cert(kCert);
  const Case cases[] = {
      // authenticate_session
      {"authenticate_session", R"({"access_token":"t"})", R"(ok {"access_token":"t","controller_device_id":""})"},
      {"authenticate_session", R"({"controller_device_id":"c"})", "missing field `access_token`"},
      {"authenticate_session", R"({"access_token":"t","access_token":"t"})", "duplicate field `access_token`"},
      {"authenticate_session", R"({"access_token":"t","x":{"y":[null]},"z":null})",
       R"(ok {"access_token":"t","controller_device_id":""})"},
      // register_device
      {"register_device", R"({"access_token":"t"})", "missing field `registration`"},
      {"register_device", R"({"access_token":"t","registration":null})",
       "invalid type: null, expected struct MeshDeviceRegistration"},
      {"register_device", R"({"access_token":"t","registration":{"device_id":"d"}})", "missing field `display_name`"},
      // registered
      {"registered", R"({"device_id":"d","nodes":[]})",
       R"(ok {"device_id":"d","nodes":[],"display_name":"","avatar":""})"},
      {"registered", R"({"device_id":"d","nodes":[],"network_profile":null,"relay_nodes":[]})",
       R"(ok {"device_id":"d","nodes":[],"display_name":"","avatar":""})"},
      {"registered", R"({"device_id":"d"})", "missing field `nodes`"},
      {"registered", R"({"nodes":[]})", "missing field `device_id`"},
      {"registered", R"({"device_id":"d","nodes":[],"display_name":null})", "invalid type: null, expected a string"},
      {"registered", R"({"device_id":"d","nodes":[],"network_profile":"x"})",
       "invalid type: string \"x\", expected struct DynamicNetworkProfile"},
      {"registered", R"({"device_id":"d","nodes":[{"device_id":"n"}]})", "missing field `user_id`"},
      {"registered", R"({"device_id":"d","nodes":[],"relay_nodes":[{"node_id":"r"}]})", "missing field `display_name`"},
      // heartbeat
      {"heartbeat", R"({"device_id":"d","targets":[]})", R"(ok {"device_id":"d","targets":[]})"},
      {"heartbeat", R"({"device_id":"d","targets":[],"lan_addrs":[],"wan_addrs":[]})",
       R"(ok {"device_id":"d","targets":[]})"},
      {"heartbeat", R"({"device_id":"d"})", "missing field `targets`"},
      {"heartbeat", R"({})", "missing field `device_id`"},
      {"heartbeat", R"({"device_id":"d","targets":[],"lan_addrs":[5]})",
       "invalid type: integer `5`, expected a string"},
      {"heartbeat", R"({"device_id":"d","targets":[{"id":"display-0"}]})", "missing field `name`"},
      // heartbeat_ack
      {"heartbeat_ack", R"({"server_time_ms":18446744073709551615})", R"(ok {"server_time_ms":18446744073709551615})"},
      {"heartbeat_ack", R"({"server_time_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {"heartbeat_ack", R"({"server_time_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"heartbeat_ack", R"({"server_time_ms":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {"heartbeat_ack", R"({"server_time_ms":"5"})", "invalid type: string \"5\", expected u64"},
      {"heartbeat_ack", R"({"server_time_ms":null})", "invalid type: null, expected u64"},
      // directory_snapshot
      {"directory_snapshot", R"({"nodes":[]})", R"(ok {"nodes":[]})"},
      {"directory_snapshot", R"({})", "missing field `nodes`"},
      {"directory_snapshot", R"({"nodes":[)" + node + R"(,{"device_id":"bad"}]})", "missing field `user_id`"},
      // relay_open
      {"relay_open", R"({"session_id":"s","host_device_id":"h","relay_ws_url":"u","host_token":""})",
       R"(ok {"session_id":"s","host_device_id":"h","relay_ws_url":"u","host_token":"","is_self_hosted":false})"},
      {"relay_open", R"({"session_id":"s","host_device_id":"h","relay_ws_url":"u","host_token":"t","relay_cert":null})",
       R"(ok {"session_id":"s","host_device_id":"h","relay_ws_url":"u","host_token":"t","is_self_hosted":false})"},
      {"relay_open",
       R"({"session_id":"s","host_device_id":"h","relay_ws_url":"u","host_token":"t","is_self_hosted":null})",
       "invalid type: null, expected a boolean"},
      {"relay_open", R"({"session_id":"s","session_id":"s"})", "duplicate field `session_id`"},
      {"relay_open",
       R"({"session_id":"s","host_device_id":"h","relay_ws_url":"u","host_token":"t","relay_cert":{"node_id":"r","display_name":"d","region":"x","ws_url":"w","node_pubkey_hex":"k","issued_at_ms":1,"expires_at_ms":2}})",
       "missing field `signature_hex`"},
      {"relay_open", R"({"host_device_id":"h"})", "missing field `session_id`"},
      // ephemeral_self_hosted_bridge
      {"ephemeral_self_hosted_bridge", R"({"relay_ws_url":"u","host_token":"t"})", "missing field `target_device_id`"},
      {"ephemeral_self_hosted_bridge", R"({"target_device_id":"h","session_id":"s","relay_ws_url":"u"})",
       "missing field `host_token`"},
      // punch_hole_*
      {"punch_hole_request", R"({"target_device_id":"h","session_id":"s"})", "missing field `controller_addrs`"},
      {"punch_hole_offer", R"({"session_id":"s","controller_device_id":"c"})", "missing field `peer_addrs`"},
      {"punch_hole_offer", R"({})", "missing field `session_id`"},
      {"punch_hole_ready", R"({"host_addrs":[],"session_id":"s","target_device_id":"c","extra":1})",
       R"(ok {"target_device_id":"c","session_id":"s","host_addrs":[]})"},
      {"punch_hole_ready", R"({"target_device_id":"c","session_id":"s","host_addrs":null})",
       "invalid type: null, expected a sequence"},
      {"punch_hole_ready", R"({"target_device_id":"c","session_id":"s","host_addrs":[1]})",
       "invalid type: integer `1`, expected a string"},
      {"punch_hole_ready", R"({"session_id":"s","session_id":"s"})", "duplicate field `session_id`"},
      {"punch_hole_ready", R"(["c","s",[]])",
       "invalid type: sequence, expected struct variant SignalEnvelope::PunchHoleReady"},
      {"punch_hole_request", R"("x")",
       "invalid type: string \"x\", expected struct variant SignalEnvelope::PunchHoleRequest"},
      // profile_updated
      {"profile_updated", R"({"display_name":"n"})", R"(ok {"display_name":"n","avatar":"","updated_at_ms":0})"},
      {"profile_updated", R"({"avatar":"a","updated_at_ms":1})", "missing field `display_name`"},
      {"profile_updated", R"({"display_name":"n","avatar":null})", "invalid type: null, expected a string"},
      {"profile_updated", R"({"display_name":"n","updated_at_ms":null})", "invalid type: null, expected u64"},
      // network_profile_updated
      {"network_profile_updated", R"({"network_profile":null})",
       "invalid type: null, expected struct DynamicNetworkProfile"},
      {"network_profile_updated", R"({})", "missing field `network_profile`"},
      {"network_profile_updated", R"({"network_profile":{"revision":"7"}})",
       "invalid type: string \"7\", expected u64"},
      // cloud_endpoint_migrated
      {"cloud_endpoint_migrated", R"({"directive":{"primary_cloud_base_url":"https://a"}})",
       "missing field `issued_at_ms`"},
      {"cloud_endpoint_migrated", R"({"directive":["https://a",[],1,2,"s"]})",
       R"(ok {"directive":{"primary_cloud_base_url":"https://a","fallback_cloud_base_urls":[],"issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"}})"},
      // zivara_account_sign_out
      {"zivara_account_sign_out", R"({"target_device_id":"d"})", R"(ok {"target_device_id":"d","reason":""})"},
      {"zivara_account_sign_out", R"({"reason":"r"})", "missing field `target_device_id`"},
      // relay_traffic_receipt
      {"relay_traffic_receipt",
       R"({"session_id":"s","role":"controller","tx_bytes":18446744073709551615,"rx_bytes":0})",
       R"(ok {"session_id":"s","role":"controller","tx_bytes":18446744073709551615,"rx_bytes":0,"closed":false})"},
      {"relay_traffic_receipt", R"({"session_id":"s","role":"host","tx_bytes":-1,"rx_bytes":0})",
       "invalid value: integer `-1`, expected u64"},
      {"relay_traffic_receipt", R"({"session_id":"s","role":"host","tx_bytes":1.5,"rx_bytes":0})",
       "invalid type: floating point `1.5`, expected u64"},
      {"relay_traffic_receipt", R"({"session_id":"s","role":"host","tx_bytes":1})", "missing field `rx_bytes`"},
      // error
      {"error", R"({"code":"c"})", "missing field `message`"},
      {"error", R"({"code":"c","message":"m","code":"c"})", "duplicate field `code`"},
      {"error", "null", "invalid type: null, expected struct variant SignalEnvelope::Error"},
  };
  for (const Case& c : cases) {
    const std::string type_first = R"({"type":")" + std::string(c.type) + R"(","payload":)" + c.payload + "}";
    const std::string payload_first = R"({"payload":)" + c.payload + R"(,"type":")" + std::string(c.type) + R"("})";
    for (const std::string& text : {type_first, payload_first}) {
      const auto env = SignalEnvelope::deserialize_json(text);
      std::string got;
      if (env) {
        const std::string written = env->serialize_json();
        const std::string head = R"({"type":")" + std::string(c.type) + R"(","payload":)";
        ASSERT_TRUE(written.starts_with(head)) << written;
        got = "ok " + written.substr(head.size(), written.size() - head.size() - 1);
      } else {
        got = env.error().message;
        EXPECT_TRUE(env.error().position.has_value()) << text;
      }
      EXPECT_EQ(got, c.want) << text;
    }
  }
}

TEST(SignalEnvelope, PayloadFaultPositionsPointIntoTheCapturedPayload) {
  // The fault of a payload read after its type points at the payload, not
  // at the type that came later.
  const auto env = SignalEnvelope::deserialize_json("{\"payload\":\n{\"code\":5},\n\"type\":\"error\"}");
  ASSERT_FALSE(env);
  EXPECT_EQ(env.error().to_string(), "invalid type: integer `5`, expected a string at line 2 column 9");
}

}  // namespace
