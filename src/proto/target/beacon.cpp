#include "proto/target/beacon.hpp"

#include <algorithm>

#include "proto/cloud_util/digest.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto {

using namespace wevi_proto::json;

using Beacon = LanDiscoveryBeacon;
WEVI_JSON_RECORD_IMPL(LanDiscoveryBeacon, "LanDiscoveryBeacon", Positional::Yes,
                      required("protocol_version", &Beacon::protocol_version), required("host_id", &Beacon::host_id),
                      required("host_name", &Beacon::host_name), required("platform", &Beacon::platform),
                      required("wrp_port", &Beacon::wrp_port), required("requires_pin", &Beacon::requires_pin),
                      required("target_count", &Beacon::target_count),
                      required("running_count", &Beacon::running_count),
                      optional("account_id_hint", &Beacon::account_id_hint, Emit::OmitIfAbsent))

namespace {
bool blank(std::string_view s) { return unicode::trim_white_space(s).empty(); }
}  // namespace

LanDiscoveryBeacon build_lan_discovery_beacon(const LanBeaconHostState& host) {
  LanDiscoveryBeacon b;
  b.protocol_version = 1;
  b.host_id = std::string(host.host_id);
  b.host_name = std::string(blank(host.custom_host_name) ? host.detected_host_name : host.custom_host_name);
  b.platform = std::string(host.platform);
  b.wrp_port = host.bound_wrp_port;
  b.requires_pin = !blank(host.static_pin) || host.dynamic_token_enabled;
  b.target_count = host.target_count;
  b.running_count = host.stopped ? 0 : host.target_count;
  if (host.account_user_id) b.account_id_hint = cloud::account_hint_for_user(*host.account_user_id);
  return b;
}

std::vector<LanScanReply> collect_lan_scan_replies(std::vector<LanScanReply> replies_in_arrival_order) {
  std::vector<LanScanReply> entries;
  for (LanScanReply& reply : replies_in_arrival_order) {
    auto same_host = std::find_if(entries.begin(), entries.end(),
                                  [&](const LanScanReply& e) { return e.beacon.host_id == reply.beacon.host_id; });
    if (same_host == entries.end())
      entries.push_back(std::move(reply));
    else if (same_host->addr.starts_with("127."))
      *same_host = std::move(reply);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const LanScanReply& a, const LanScanReply& b) {
    return a.beacon.host_name < b.beacon.host_name;
  });
  return entries;
}

std::optional<std::uint16_t> lan_probe_session_port(const LanDiscoveryBeacon& beacon, std::string_view wanted_host_id) {
  if (beacon.wrp_port == 0) return std::nullopt;
  if (unicode::trim_white_space(beacon.host_id) != unicode::trim_white_space(wanted_host_id)) return std::nullopt;
  return beacon.wrp_port;
}

bool lan_beacon_visible(const LanDiscoveryBeacon& beacon, std::string_view own_host_id,
                        const std::optional<std::string>& own_account_hint) {
  if (beacon.host_id == own_host_id) return false;
  if (own_account_hint && beacon.account_id_hint) return *own_account_hint == *beacon.account_id_hint;
  return beacon.requires_pin;
}

}  // namespace wevi_proto
