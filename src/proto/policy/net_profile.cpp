#include "proto/policy/net_profile.hpp"

#include <algorithm>

#include "proto/cloud/endpoint_directive.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::policy {

using namespace wevi_proto::json;
using P = DynamicNetworkProfile;

std::vector<std::string> default_stun_servers() {
  return {"stun.cloudflare.com:3478", "stun.miwifi.com:3478", "stun.chat.bilibili.com:3478"};
}

namespace {

const P& defaults() {
  static const P p{};
  return p;
}

template <class T>
auto field(std::string_view key, T P::* member) {
  return defaulted(key, member, defaults().*member);
}

}  // namespace

WEVI_JSON_RECORD_IMPL(
    DynamicNetworkProfile, "DynamicNetworkProfile", Positional::Yes, field("revision", &P::revision),
    field("profile_label", &P::profile_label), field("updated_at_ms", &P::updated_at_ms),
    field("enable_ipv6_direct", &P::enable_ipv6_direct), field("enable_cgnat_direct", &P::enable_cgnat_direct),
    field("enable_stun_discovery", &P::enable_stun_discovery), field("stun_servers", &P::stun_servers),
    field("stun_timeout_ms", &P::stun_timeout_ms), field("enable_udp_hole_punch", &P::enable_udp_hole_punch),
    field("enable_tcp_simul_open", &P::enable_tcp_simul_open), field("enable_upnp_portmap", &P::enable_upnp_portmap),
    field("force_relay_only", &P::force_relay_only), field("lan_probe_timeout_ms", &P::lan_probe_timeout_ms),
    field("wan_probe_timeout_ms", &P::wan_probe_timeout_ms), field("lan_head_start_ms", &P::lan_head_start_ms),
    field("ipv6_head_start_ms", &P::ipv6_head_start_ms), field("wan_ipv4_head_start_ms", &P::wan_ipv4_head_start_ms),
    field("relay_p2p_tiebreak_ms", &P::relay_p2p_tiebreak_ms), field("enable_wrp_udp_lan", &P::enable_wrp_udp_lan),
    field("enable_wrp_udp_wan", &P::enable_wrp_udp_wan), field("enable_relay_udp", &P::enable_relay_udp),
    field("relay_parallel_lanes", &P::relay_parallel_lanes), field("fec_enabled", &P::fec_enabled),
    field("wan_max_inflight_kb", &P::wan_max_inflight_kb), field("lan_default_fps", &P::lan_default_fps),
    field("wan_p2p_default_fps", &P::wan_p2p_default_fps), field("relay_default_fps", &P::relay_default_fps),
    field("lan_auto_bitrate_kbps", &P::lan_auto_bitrate_kbps),
    field("wan_p2p_auto_bitrate_kbps", &P::wan_p2p_auto_bitrate_kbps),
    field("relay_auto_bitrate_kbps", &P::relay_auto_bitrate_kbps), field("wan_max_height_px", &P::wan_max_height_px),
    field("relay_max_height_px", &P::relay_max_height_px), field("multi_viewer_fps_cap", &P::multi_viewer_fps_cap),
    field("win_prefer_hw_mft", &P::win_prefer_hw_mft),
    // An optional member that the array form may also leave off the end.
    defaulted("preferred_cloud_base_url", &P::preferred_cloud_base_url, std::optional<std::string>{},
              Emit::OmitIfAbsent),
    defaulted("fallback_cloud_base_urls", &P::fallback_cloud_base_urls, std::vector<std::string>{}, Emit::OmitIfEmpty))

std::string normalize_cloud_base_url(std::string_view url) {
  std::string_view s = unicode::trim_white_space(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

namespace {

constexpr std::size_t kMaxStunServers = 6;
constexpr std::size_t kMaxStunEntryBytes = 128;
constexpr std::size_t kMaxFallbackUrls = 6;

// https://, or plain http to exactly one of the loopback hosts, within 256
// bytes: the directive's own address rule with loopback allowed.
std::optional<std::string> usable_cloud_url(std::string_view url) {
  std::string s = normalize_cloud_base_url(url);
  // Blanks before a trailing slash leave a form that normalises again differently: not an address.
  if (normalize_cloud_base_url(s) != s) return std::nullopt;
  if (!cloud::check_cloud_endpoint_url(s, true)) return std::nullopt;
  return s;
}

std::vector<std::string> sanitized_stun(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& entry : in) {
    if (out.size() == kMaxStunServers) break;
    const std::string_view s = unicode::trim_white_space(entry);
    if (s.empty() || s.size() > kMaxStunEntryBytes || s.find(':') == std::string_view::npos) continue;
    out.emplace_back(s);
  }
  if (out.empty()) return default_stun_servers();
  return out;
}

void clamp_to(std::uint32_t& v, std::uint32_t lo, std::uint32_t hi) { v = std::clamp(v, lo, hi); }

void clamp_height(std::uint32_t& v) {
  if (v != 0) clamp_to(v, 720, 2160);
}

}  // namespace

DynamicNetworkProfile DynamicNetworkProfile::sanitized() const {
  P p = *this;
  if (unicode::trim_white_space(p.profile_label).empty()) p.profile_label = defaults().profile_label;
  if (p.revision == 0) p.revision = 1;
  p.stun_servers = sanitized_stun(stun_servers);
  clamp_to(p.stun_timeout_ms, 60, 1500);
  clamp_to(p.lan_probe_timeout_ms, 150, 3000);
  clamp_to(p.wan_probe_timeout_ms, 250, 5000);
  clamp_to(p.lan_head_start_ms, 0, 1500);
  clamp_to(p.ipv6_head_start_ms, 0, 1500);
  clamp_to(p.wan_ipv4_head_start_ms, 0, 1500);
  clamp_to(p.relay_p2p_tiebreak_ms, 0, 800);
  p.relay_parallel_lanes = std::clamp<std::uint8_t>(p.relay_parallel_lanes, 1, 8);
  clamp_to(p.wan_max_inflight_kb, 160, 8192);
  clamp_to(p.lan_default_fps, 15, 144);
  clamp_to(p.wan_p2p_default_fps, 15, 144);
  clamp_to(p.relay_default_fps, 15, 144);
  clamp_to(p.lan_auto_bitrate_kbps, 1500, 60000);
  clamp_to(p.wan_p2p_auto_bitrate_kbps, 1000, 50000);
  clamp_to(p.relay_auto_bitrate_kbps, 800, 50000);
  clamp_height(p.wan_max_height_px);
  clamp_height(p.relay_max_height_px);
  clamp_to(p.multi_viewer_fps_cap, 15, 144);
  p.preferred_cloud_base_url.reset();
  if (preferred_cloud_base_url) p.preferred_cloud_base_url = usable_cloud_url(*preferred_cloud_base_url);
  p.fallback_cloud_base_urls.clear();
  for (const std::string& url : fallback_cloud_base_urls) {
    if (p.fallback_cloud_base_urls.size() == kMaxFallbackUrls) break;
    if (auto ok = usable_cloud_url(url)) p.fallback_cloud_base_urls.push_back(std::move(*ok));
  }
  return p;
}

std::expected<DynamicNetworkProfile, JsonError> DynamicNetworkProfile::deserialize_json(std::string_view text) {
  return read_text<P>(text);
}

std::expected<DynamicNetworkProfile, JsonError> DynamicNetworkProfile::deserialize_json_value(
    const nlohmann::json& value) {
  return read_value<P>(value);
}

std::string DynamicNetworkProfile::serialize_json() const { return write_text(*this); }

std::string DynamicNetworkProfile::serialize_json_pretty() const { return write_pretty_text(*this); }

nlohmann::json DynamicNetworkProfile::serialize_json_value() const { return write_value(*this); }

}  // namespace wevi_proto::policy
