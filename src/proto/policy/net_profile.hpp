// The dynamic network profile: the one record that tunes how the program
// connects and streams (allowed techniques, STUN servers and probe limits,
// race head starts, relay settings, default frame rates, bitrates and picture
// heights per kind of path) and where the cloud service lives. The program
// starts from the built-in default; the cloud tunes it remotely.
//
// A plain value. It travels as JSON in the cache file, the cloud's answer,
// the host's "welcome" event and the cloud signalling messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json/decl.hpp"
#include "proto/json/error.hpp"

namespace wevi_proto::policy {

// Three public STUN servers, "host:3478", always in the same order.
std::vector<std::string> default_stun_servers();

// JSON: one object, keys in member order. Every key is optional on reading
// (a missing key keeps the default below, so {} is the default profile);
// unknown keys are skipped, a repeated key fails, values of the wrong type
// or width fail the whole read (nothing is clamped there). The array form
// takes the members in order and may stop early. All keys are written except
// `preferred_cloud_base_url` when absent and `fallback_cloud_base_urls` when
// empty. Reading does not sanitise.
struct DynamicNetworkProfile {
  std::uint64_t revision = 1;
  std::string profile_label = "balanced_default";
  std::uint64_t updated_at_ms = 0;  // as the issuer set it; not interpreted
  bool enable_ipv6_direct = true;
  bool enable_cgnat_direct = true;
  bool enable_stun_discovery = true;
  std::vector<std::string> stun_servers = default_stun_servers();
  std::uint32_t stun_timeout_ms = 140;
  bool enable_udp_hole_punch = true;
  bool enable_tcp_simul_open = true;
  bool enable_upnp_portmap = false;
  bool force_relay_only = false;
  std::uint32_t lan_probe_timeout_ms = 650;
  std::uint32_t wan_probe_timeout_ms = 1200;
  std::uint32_t lan_head_start_ms = 260;
  std::uint32_t ipv6_head_start_ms = 340;
  std::uint32_t wan_ipv4_head_start_ms = 240;
  std::uint32_t relay_p2p_tiebreak_ms = 400;
  bool enable_wrp_udp_lan = true;
  bool enable_wrp_udp_wan = true;
  bool enable_relay_udp = true;
  std::uint8_t relay_parallel_lanes = 4;
  bool fec_enabled = true;
  std::uint32_t wan_max_inflight_kb = 640;
  std::uint32_t lan_default_fps = 60;
  std::uint32_t wan_p2p_default_fps = 60;
  std::uint32_t relay_default_fps = 60;
  std::uint32_t lan_auto_bitrate_kbps = 20000;
  std::uint32_t wan_p2p_auto_bitrate_kbps = 12000;
  std::uint32_t relay_auto_bitrate_kbps = 6000;
  std::uint32_t wan_max_height_px = 1080;    // 0: no cap
  std::uint32_t relay_max_height_px = 1080;  // 0: no cap
  std::uint32_t multi_viewer_fps_cap = 60;
  bool win_prefer_hw_mft = true;  // for Windows hosts; carried unchanged
  std::optional<std::string> preferred_cloud_base_url;
  std::vector<std::string> fallback_cloud_base_urls;  // in order

  // A copy with every field brought into its usable range: a blank label
  // becomes "balanced_default", revision 0 becomes 1, STUN entries are
  // trimmed and kept when they hold a ':' and fit 128 bytes (first six; the
  // default list when none is left), numbers are clamped, cloud addresses
  // are normalised and kept only when https:// or plain http to exactly
  // 127.0.0.1, localhost or [::1] (first six fallbacks). Never fails.
  DynamicNetworkProfile sanitized() const;

  // From JSON text (the whole text) or an already parsed value.
  static std::expected<DynamicNetworkProfile, json::JsonError> deserialize_json(std::string_view text);
  static std::expected<DynamicNetworkProfile, json::JsonError> deserialize_json_value(const nlohmann::json& value);
  // Compact text, the pretty form with two-space indentation (keys in member
  // order, as the cache file holds it), or the value form.
  std::string serialize_json() const;
  std::string serialize_json_pretty() const;
  nlohmann::json serialize_json_value() const;

  friend bool operator==(const DynamicNetworkProfile&, const DynamicNetworkProfile&) = default;
};
WEVI_JSON_RECORD(DynamicNetworkProfile);

// A cloud base address as stored and compared: White_Space trimmed from both
// ends, then every trailing '/' removed.
std::string normalize_cloud_base_url(std::string_view url);

}  // namespace wevi_proto::policy
