#include "proto/policy/net_profile.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace wevi_proto::policy {
namespace {

using P = DynamicNetworkProfile;

P read_ok(std::string_view text) {
  auto r = P::deserialize_json(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << r.error().to_string();
  return r.value_or(P{});
}

TEST(NetProfileDefaults, DefaultIsFixedPointAndRoundTrips) {
  const P d{};
  EXPECT_EQ(d.profile_label, "balanced_default");
  EXPECT_EQ(d.revision, 1u);
  EXPECT_EQ(d.stun_servers, default_stun_servers());
  ASSERT_EQ(d.stun_servers.size(), 3u);
  for (const auto& s : d.stun_servers) EXPECT_TRUE(s.ends_with(":3478")) << s;
  EXPECT_FALSE(d.enable_upnp_portmap);
  EXPECT_FALSE(d.force_relay_only);
  EXPECT_EQ(d.sanitized(), d);
  EXPECT_EQ(read_ok("{}"), d);
  EXPECT_EQ(read_ok(d.serialize_json()), d);
  EXPECT_EQ(read_ok(d.serialize_json_pretty()), d);
  EXPECT_EQ(d.serialize_json_value().size(), 34u);
  EXPECT_FALSE(d.serialize_json_value().contains("preferred_cloud_base_url"));
  EXPECT_FALSE(d.serialize_json_value().contains("fallback_cloud_base_urls"));
}

TEST(NetProfileJson, WritesKeysInMemberOrderAndUrlsWhenPresent) {
  P p{};
  p.preferred_cloud_base_url = "https://a.example";
  p.fallback_cloud_base_urls = {"https://b.example"};
  const std::string text = p.serialize_json();
  EXPECT_TRUE(text.starts_with(R"({"revision":1,"profile_label":"balanced_default","updated_at_ms":0,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("win_prefer_hw_mft":true,"preferred_cloud_base_url":"https://a.example",)"
                             R"("fallback_cloud_base_urls":["https://b.example"]})"))
      << text;
  const std::string pretty = p.serialize_json_pretty();
  EXPECT_TRUE(pretty.starts_with("{\n  \"revision\": 1,\n  \"profile_label\": \"balanced_default\",\n")) << pretty;
  EXPECT_EQ(read_ok(pretty), p);
  auto from_value = P::deserialize_json_value(p.serialize_json_value());
  ASSERT_TRUE(from_value.has_value());
  EXPECT_EQ(*from_value, p);
}

TEST(NetProfileJson, ReadsPartialObjectsArraysAndNullUrl) {
  const P p = read_ok(R"({"lan_default_fps":30,"unknown":{"x":[1,2]},"preferred_cloud_base_url":null})");
  EXPECT_EQ(p.lan_default_fps, 30u);
  EXPECT_FALSE(p.preferred_cloud_base_url.has_value());
  EXPECT_EQ(p.stun_servers, default_stun_servers());

  const P a = read_ok(R"([7,"x",99])");
  P expect{};
  expect.revision = 7;
  expect.profile_label = "x";
  expect.updated_at_ms = 99;
  EXPECT_EQ(a, expect);

  // Every member in order, the optional one included.
  EXPECT_EQ(read_ok(R"([1,"balanced_default",0,true,true,true,)"
                    R"(["stun.cloudflare.com:3478","stun.miwifi.com:3478","stun.chat.bilibili.com:3478"],)"
                    R"(140,true,true,false,false,650,1200,260,340,240,400,true,true,true,4,true,640,60,60,60,)"
                    R"(20000,12000,6000,1080,1080,60,true,"https://c.example",[]])")
                .preferred_cloud_base_url,
            std::optional<std::string>("https://c.example"));
}

TEST(NetProfileJson, RefusesWrongTypesWidthsDuplicatesAndLongArrays) {
  struct Case {
    const char* text;
    const char* fault;
  };
  const Case cases[] = {
      {R"({"relay_parallel_lanes":256})", "invalid value: integer `256`, expected u8"},
      {R"({"stun_timeout_ms":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"stun_timeout_ms":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"fec_enabled":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"revision":18446744073709551616})", "invalid type: floating point"},
      {R"({"profile_label":null})", "invalid type: null, expected a string"},
      {R"({"stun_servers":["a:1",2]})", "invalid type: integer `2`, expected a string"},
      {R"({"a":{},"a":1,"lan_default_fps":1,"lan_default_fps":2})", "duplicate field `lan_default_fps`"},
      {"5", "invalid type: integer `5`, expected struct DynamicNetworkProfile"},
      {R"("x")", "expected struct DynamicNetworkProfile"},
  };
  for (const Case& c : cases) {
    auto r = P::deserialize_json(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().message.find(c.fault), std::string::npos) << c.text << " -> " << r.error().message;
  }
  std::string long_array = "[1,\"x\",0";
  for (int i = 0; i < 34; ++i) long_array += ",null";
  long_array += "]";
  EXPECT_FALSE(P::deserialize_json(long_array).has_value());
  EXPECT_FALSE(P::deserialize_json_value(nlohmann::json::parse(R"({"fec_enabled":1})")).has_value());
}

TEST(NetProfileSanitize, LabelRevisionAndNumbers) {
  P p{};
  p.revision = 0;
  p.profile_label = "   ";
  p.stun_timeout_ms = 0;
  p.lan_probe_timeout_ms = 149;
  p.wan_probe_timeout_ms = 6000;
  p.relay_p2p_tiebreak_ms = 0;
  p.lan_head_start_ms = 5000;
  p.wan_max_height_px = 0;
  p.relay_max_height_px = 100;
  p.relay_parallel_lanes = 0;
  p.wan_max_inflight_kb = 1;
  p.lan_default_fps = 1000;
  p.relay_auto_bitrate_kbps = 0;
  p.multi_viewer_fps_cap = 0;
  p.updated_at_ms = 123;
  p.win_prefer_hw_mft = false;
  p.force_relay_only = true;
  const P s = p.sanitized();
  EXPECT_EQ(s.revision, 1u);
  EXPECT_EQ(s.profile_label, "balanced_default");
  EXPECT_EQ(s.stun_timeout_ms, 60u);
  EXPECT_EQ(s.lan_probe_timeout_ms, 150u);
  EXPECT_EQ(s.wan_probe_timeout_ms, 5000u);
  EXPECT_EQ(s.relay_p2p_tiebreak_ms, 0u);
  EXPECT_EQ(s.lan_head_start_ms, 1500u);
  EXPECT_EQ(s.wan_max_height_px, 0u);
  EXPECT_EQ(s.relay_max_height_px, 720u);
  EXPECT_EQ(s.relay_parallel_lanes, 1u);
  EXPECT_EQ(s.wan_max_inflight_kb, 160u);
  EXPECT_EQ(s.lan_default_fps, 144u);
  EXPECT_EQ(s.relay_auto_bitrate_kbps, 800u);
  EXPECT_EQ(s.multi_viewer_fps_cap, 15u);
  EXPECT_EQ(s.updated_at_ms, 123u);
  EXPECT_FALSE(s.win_prefer_hw_mft);
  EXPECT_TRUE(s.force_relay_only);
  EXPECT_EQ(p.revision, 0u) << "the input is left alone";

  p.profile_label = " a ";
  p.stun_timeout_ms = 100000;
  p.lan_probe_timeout_ms = 150;
  p.wan_max_height_px = 5000;
  p.relay_parallel_lanes = 9;
  const P t = p.sanitized();
  EXPECT_EQ(t.profile_label, " a ");
  EXPECT_EQ(t.stun_timeout_ms, 1500u);
  EXPECT_EQ(t.lan_probe_timeout_ms, 150u);
  EXPECT_EQ(t.wan_max_height_px, 2160u);
  EXPECT_EQ(t.relay_parallel_lanes, 8u);
}

TEST(NetProfileSanitize, StunList) {
  using L = std::vector<std::string>;
  const std::string host128 = std::string(123, 'h') + ":3478";  // 128 bytes
  struct Case {
    L in;
    L out;
  };
  const Case cases[] = {
      {{"", "nocolon", "  s.example:3478 "}, {"s.example:3478"}},
      {{}, default_stun_servers()},
      {{" ", "x"}, default_stun_servers()},
      {{"a:1", "b:2", "c:3", "d:4", "e:5", "f:6", "g:7", "h:8"}, {"a:1", "b:2", "c:3", "d:4", "e:5", "f:6"}},
      {{"a:1", "a:1"}, {"a:1", "a:1"}},
      {{"h" + host128, host128}, {host128}},
      {{"bad", "a:1", "b:2", "c:3", "d:4", "e:5", "f:6", "g:7"}, {"a:1", "b:2", "c:3", "d:4", "e:5", "f:6"}},
  };
  for (const Case& c : cases) {
    P p{};
    p.stun_servers = c.in;
    EXPECT_EQ(p.sanitized().stun_servers, c.out) << testing::PrintToString(c.in);
  }
}

TEST(NetProfileSanitize, CloudUrls) {
  const std::string long_tail(256 - std::string("https://").size(), 'a');
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"slashes stripped", "https://cloud.example///", "https://cloud.example"},
      {"trimmed", "  https://cloud.example/v1/ ", "https://cloud.example/v1"},
      {"scheme alone", "https://", std::nullopt},
      {"plain http elsewhere", "http://cloud.example", std::nullopt},
      {"localhost with port", "http://localhost:8080/", "http://localhost:8080"},
      {"loopback v4", "http://127.0.0.1", "http://127.0.0.1"},
      {"loopback v6", "http://[::1]:9/", "http://[::1]:9"},
      {"look-alike host", "http://localhost.evil.example", std::nullopt},
      {"look-alike address", "http://127.0.0.1.evil.example/", std::nullopt},
      {"upper-case scheme", "HTTPS://cloud.example", std::nullopt},
      {"256 bytes", "https://" + long_tail, "https://" + long_tail},
      {"257 bytes", "https://" + long_tail + "a", std::nullopt},
      {"empty", "", std::nullopt},
      {"blank before a trailing slash", "https://cloud.example\t/", std::nullopt},
  };
  for (const Case& c : cases) {
    P p{};
    p.preferred_cloud_base_url = c.in;
    EXPECT_EQ(p.sanitized().preferred_cloud_base_url, c.out) << c.name;
  }

  P p{};
  p.fallback_cloud_base_urls = {"https://1", "http://bad", "https://3", "https://4",
                                "https://5", "https://6",  "https://7", "https://8"};
  EXPECT_EQ(p.sanitized().fallback_cloud_base_urls,
            (std::vector<std::string>{"https://1", "https://3", "https://4", "https://5", "https://6", "https://7"}));
  p.preferred_cloud_base_url = "https://1/";
  p.fallback_cloud_base_urls = {"https://1", "https://1//"};
  const P s = p.sanitized();
  EXPECT_EQ(s.preferred_cloud_base_url, std::optional<std::string>("https://1"));
  EXPECT_EQ(s.fallback_cloud_base_urls, (std::vector<std::string>{"https://1", "https://1"}));
}

TEST(NetProfileUrls, Normalize) {
  EXPECT_EQ(normalize_cloud_base_url(" \u3000https://a.example//\t"), "https://a.example");
  EXPECT_EQ(normalize_cloud_base_url("  ///  "), "");
  EXPECT_EQ(normalize_cloud_base_url("/ /"), "/ ");
  EXPECT_EQ(normalize_cloud_base_url("https://a/b/"), "https://a/b");
}

}  // namespace
}  // namespace wevi_proto::policy
