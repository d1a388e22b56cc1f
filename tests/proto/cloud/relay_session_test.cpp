// Relay session request and ticket, controller URL, sub-stream ids, relay
// capabilities, traffic receipts and the path kind.
#include <gtest/gtest.h>

#include "proto/cloud/relay_session.hpp"
#include "proto/cloud/substream.hpp"
#include "support.hpp"

namespace wevi_proto::cloud {
namespace {

TEST(RelaySessionRequest, WritesOnlyWhatIsSet) {
  RelaySessionRequest r;
  r.target_device_id = "D1";
  EXPECT_EQ(json::write_text(r), R"({"target_device_id":"D1","official_only":false,"require_wss":false})");
  r.node_rtts.push_back({"r1", 42});
  r.official_only = true;
  EXPECT_EQ(
      json::write_text(r),
      R"({"target_device_id":"D1","node_rtts":[{"node_id":"r1","rtt_ms":42}],"official_only":true,"require_wss":false})");
  r.controller_device_id = "c";
  r.controller_device_name = "";  // present even when empty: the caller decides what to leave out
  r.controller_os = "linux";
  r.preferred_relay_node_id = "r2";
  r.exclude_node_ids = {"r3", "r4"};
  const std::string full = json::write_text(r);
  EXPECT_EQ(
      full,
      R"({"target_device_id":"D1","controller_device_id":"c","controller_device_name":"","controller_os":"linux","preferred_relay_node_id":"r2","node_rtts":[{"node_id":"r1","rtt_ms":42}],"exclude_node_ids":["r3","r4"],"official_only":true,"require_wss":false})");
  EXPECT_EQ(*json::read_text<RelaySessionRequest>(full), r);
}

TEST(RelayTrafficReceipt, Writes) {
  const RelayTrafficReceiptRequest r{"s-1", "controller", 18446744073709551615u, 0, true};
  EXPECT_EQ(json::write_text(r),
            R"({"session_id":"s-1","role":"controller","tx_bytes":18446744073709551615,"rx_bytes":0,"closed":true})");
}

TEST(RelaySessionTicket, CaseTable) {
  const std::string base =
      R"("session_id":"s","target_device_id":"t","relay_ws_url":"wss://r/x","controller_token":"c","host_token":"h","created_at_ms":9)";
  const std::string defaults_out =
      "ok {" + base + R"(,"relay_node_id":null,"official_verified":false,"standby_candidates":[]})";
  const std::string cert =
      R"({"node_id":"r2","display_name":"B","region":"g","ws_url":"wss://b","node_pubkey_hex":"k","issued_at_ms":1,"expires_at_ms":2,"signature_hex":"s"})";
  const std::pair<std::string, std::string> cases[] = {
      {"{" + base + "}", defaults_out},
      {"{" + base + R"(,"relay_node_id":null})", defaults_out},
      {"{" + base + R"(,"relay_node_id":"r1","official_verified":true,"standby_candidates":[)" + cert + "]}",
       "ok {" + base + R"(,"relay_node_id":"r1","official_verified":true,"standby_candidates":[)" + cert + "]}"},
      {R"(["s","t","wss://r/x","c","h",9])", defaults_out},
      {R"(["s","t","wss://r/x","c","h"])", "invalid length 5, expected struct RelaySessionTicket with 9 elements"},
      {"{" + base + R"(,"official_verified":null})", "invalid type: null, expected a boolean"},
      {"{" + base + R"(,"standby_candidates":null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(,"standby_candidates":[{"node_id":"r"}]})", "missing field `display_name`"},
      {"{" + base + R"(,"relay_node_id":null,"relay_node_id":"r"})", "duplicate field `relay_node_id`"},
      {R"({"session_id":"s","target_device_id":"t","relay_ws_url":"u","controller_token":"c","host_token":"h"})",
       "missing field `created_at_ms`"},
      {"{}", "missing field `session_id`"},
      {"5", "invalid type: integer `5`, expected struct RelaySessionTicket"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(test::message_outcome<RelaySessionTicket>(text), want) << text;
  // Neither credential shows in the debug form.
  const std::string debug = json::debug_text(*json::read_text<RelaySessionTicket>("{" + base + "}"));
  EXPECT_NE(debug.find("controller_token: <redacted>, host_token: <redacted>"), std::string::npos) << debug;
}

TEST(RelaySessionTicket, ControllerUrl) {
  RelaySessionTicket t;
  t.controller_token = "tok+/=";
  const std::pair<std::string, std::string> cases[] = {
      {"wss://relay.example.net/v1/relay/s1", "wss://relay.example.net/v1/relay/s1?role=controller&token=tok+/="},
      {"wss://relay.example.net/v1/relay?sid=s1",
       "wss://relay.example.net/v1/relay?sid=s1&role=controller&token=tok+/="},
      {"wss://r/a?b/c", "wss://r/a?b/c&role=controller&token=tok+/="},
      {"", "?role=controller&token=tok+/="},
  };
  for (const auto& [url, want] : cases) {
    t.relay_ws_url = url;
    EXPECT_EQ(t.controller_ws_url(), want);
  }
  t.relay_ws_url = "ws://r";
  t.controller_token = "";
  EXPECT_EQ(t.controller_ws_url(), "ws://r?role=controller&token=");
}

TEST(SubstreamSid, CaseTable) {
  struct Case {
    std::string_view input, base;
    std::optional<std::string> lane;
  };
  const Case cases[] = {
      {"abc__media", "abc", "media:0"},
      {"abc__media_3", "abc", "media:3"},
      {"abc__media_07", "abc", "media:7"},
      {"abc__media_+2", "abc", "media:2"},
      {"abc__media_15", "abc", "media:15"},
      {"abc__media_16", "abc__media_16", std::nullopt},
      {"abc__media_256", "abc__media_256", std::nullopt},
      {"abc__media_000000000000000001", "abc", "media:1"},
      {"abc__media_-1", "abc__media_-1", std::nullopt},
      {"abc__media_+", "abc__media_+", std::nullopt},
      {"abc__media_", "abc__media_", std::nullopt},
      {"abc__media_1x", "abc__media_1x", std::nullopt},
      {"__media", "__media", std::nullopt},
      {"__media_5", "__media_5", std::nullopt},
      {"a__media_2__media_3", "a__media_2", "media:3"},
      {"a__media_3__raw_1", "a__media_3", "raw:1"},
      {"x__raw", "x", "raw:0"},
      {"x__raw_15", "x", "raw:15"},
      {"__raw", "__raw", std::nullopt},
      {" abc__media_1 ", "abc", "media:1"},
      {"\u3000abc\n", "abc", std::nullopt},
      {"abc", "abc", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto [base, lane] = split_relay_substream_sid(c.input);
    EXPECT_EQ(base, c.base) << c.input;
    EXPECT_EQ(lane, c.lane) << c.input;
  }
}

// Whether an id names a lane at all, as the media lane addresses ask.
TEST(SubstreamSid, NamesALane) {
  for (std::string_view sid : {"a__media", "a__raw", "a__media_0", "a__media_15", "a__raw_+7", " a__media_07 "}) {
    EXPECT_TRUE(split_relay_substream_sid(sid).second) << sid;
  }
  for (std::string_view sid : {"__media", "a__media_16", "a__media_", "a__media_x", "a__mediax", "a", ""}) {
    EXPECT_FALSE(split_relay_substream_sid(sid).second) << sid;
  }
}

TEST(RelayTransportCapabilities, CaseTable) {
  const std::string plain =
      R"({"protocol_version":2,"max_parallel_lanes":4,"supports_raw_stream":true,"supports_udp_fast":false,"supports_diag_speedtest":true,"socket_buf_mb":8})";
  const std::string open = plain.substr(0, plain.size() - 1);
  const std::string out = test::ok(open + R"(,"effective_session_kbps":null})");
  const std::pair<std::string, std::string> cases[] = {
      {plain, out},
      {open + R"(,"future":{"x":1}})", out},
      {open + R"(,"effective_session_kbps":12000})", test::ok(open + R"(,"effective_session_kbps":12000})")},
      {R"([2,4,true,false,true,8])", out},
      {R"([2,4,true,false,true])", "invalid length 5, expected struct RelayTransportCapabilities with 7 elements"},
      {R"({"max_parallel_lanes":256})", "invalid value: integer `256`, expected u8"},
      {R"({"protocol_version":2})", "missing field `max_parallel_lanes`"},
      {R"({"protocol_version":2,"max_parallel_lanes":4,"supports_raw_stream":true,"supports_udp_fast":false,"supports_diag_speedtest":true})",
       "missing field `socket_buf_mb`"},
      {R"({"socket_buf_mb":1,"socket_buf_mb":2})", "duplicate field `socket_buf_mb`"},
      {R"("caps")", "invalid type: string \"caps\", expected struct RelayTransportCapabilities"},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(test::message_outcome<RelayTransportCapabilities>(text), want) << text;
}

// Both ends of a relayed session open as many media lanes as this says.
TEST(MediaLaneCount, FollowsRelayProtocolAndProfile) {
  auto caps = [](std::uint32_t v, std::uint8_t lanes) {
    RelayTransportCapabilities c;
    c.protocol_version = v;
    c.max_parallel_lanes = lanes;
    return std::optional<RelayTransportCapabilities>(c);
  };
  struct Case {
    std::optional<RelayTransportCapabilities> caps;
    std::uint8_t profile;
    std::size_t lanes;
  };
  const Case cases[] = {{std::nullopt, 4, 1}, {caps(1, 12), 4, 1}, {caps(2, 2), 4, 2},  {caps(2, 12), 4, 4},
                        {caps(2, 0), 4, 1},   {caps(2, 12), 0, 1}, {caps(3, 40), 20, 8}};
  for (const auto& c : cases)
    EXPECT_EQ(media_lane_count(c.caps, c.profile), c.lanes)
        << (c.caps ? c.caps->protocol_version : 0) << " " << int{c.profile};
}

TEST(TransportPathKind, NamesAndDebugForm) {
  const std::pair<TransportPathKind, std::string_view> cases[] = {
      {TransportPathKind::DirectP2p, "DirectP2p"},
      {TransportPathKind::OfficialRelay, "OfficialRelay"},
      {TransportPathKind::SelfHostedRelay, "SelfHostedRelay"},
  };
  const std::string_view json_names[] = {"\"direct_p2p\"", "\"official_relay\"", "\"self_hosted_relay\""};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(json::write_text(cases[i].first), json_names[i]);
    EXPECT_EQ(json::debug_text(cases[i].first), cases[i].second);
    EXPECT_EQ(*json::read_text<TransportPathKind>(json_names[i]), cases[i].first);
  }
  EXPECT_EQ(test::message_outcome<TransportPathKind>(R"("relay")"),
            "unknown variant `relay`, expected one of `direct_p2p`, `official_relay`, `self_hosted_relay`");
}

}  // namespace
}  // namespace wevi_proto::cloud
