// The LAN discovery beacon: how a host makes itself known on the local
// network, how it fills one, and what a controller concludes from those it
// receives. The UDP exchange itself belongs to the discovery service; the
// functions here are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/json/decl.hpp"

namespace wevi_proto {

// JSON: compact text in member order; `account_id_hint` left out when
// absent (null reads as absent); every other member required.
struct LanDiscoveryBeacon {
  std::uint32_t protocol_version = 0;  // hosts write 1
  std::string host_id;                 // the host's persistent device id
  std::string host_name;
  std::string platform;        // "linux", "windows", "macos"
  std::uint16_t wrp_port = 0;  // the port the WRP listener is actually bound to
  bool requires_pin = false;   // the PIN or the dynamic token is needed
  std::uint64_t target_count = 0;
  std::uint64_t running_count = 0;
  // account_hint_for_user of the bound account's user id.
  std::optional<std::string> account_id_hint;
  friend bool operator==(const LanDiscoveryBeacon&, const LanDiscoveryBeacon&) = default;
};
WEVI_JSON_RECORD(LanDiscoveryBeacon);

// The host's state at the moment a beacon is built, read by the host
// backend. Views into the caller's values, valid for the call only; the
// static PIN is looked at for blankness only and never copied.
struct LanBeaconHostState {
  std::string_view host_id;
  std::string_view custom_host_name;  // used when not blank after trimming
  std::string_view detected_host_name;
  std::string_view platform;
  std::uint16_t bound_wrp_port = 0;
  std::string_view static_pin;
  bool dynamic_token_enabled = false;
  std::uint64_t target_count = 0;
  bool stopped = false;                             // before the listener started, or after an emergency stop
  std::optional<std::string_view> account_user_id;  // bound cloud account (or relay scope id)
};

LanDiscoveryBeacon build_lan_discovery_beacon(const LanBeaconHostState& host);

// One reply of a LAN scan: the sender's address text and its beacon.
struct LanScanReply {
  std::string addr;
  LanDiscoveryBeacon beacon;
  friend bool operator==(const LanScanReply&, const LanScanReply&) = default;
};

// One entry per host id, the first reply winning except that an entry from a
// "127." address gives way to a later reply of the same host; sorted by host
// name in byte order (ties keep arrival order).
std::vector<LanScanReply> collect_lan_scan_replies(std::vector<LanScanReply> replies_in_arrival_order);

// The session port of a single-host probe's reply: the beacon's `wrp_port`
// when its host id equals the wanted one (both trimmed) and the port is not 0.
std::optional<std::uint16_t> lan_probe_session_port(const LanDiscoveryBeacon& beacon, std::string_view wanted_host_id);

// Whether a scanned host is shown to the user: never this program's own host;
// with account hints on both sides, only when they are equal; otherwise only
// when the host asks for a PIN.
bool lan_beacon_visible(const LanDiscoveryBeacon& beacon, std::string_view own_host_id,
                        const std::optional<std::string>& own_account_hint);

}  // namespace wevi_proto
