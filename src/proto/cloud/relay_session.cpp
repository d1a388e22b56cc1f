#include "proto/cloud/relay_session.hpp"

#include <algorithm>

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(RelayNodeRttProbe, "RelayNodeRttProbe", Positional::YesFieldIndex,
                      required("node_id", &RelayNodeRttProbe::node_id), required("rtt_ms", &RelayNodeRttProbe::rtt_ms))

WEVI_JSON_RECORD_IMPL(
    RelaySessionRequest, "RelaySessionRequest", Positional::YesFieldIndex,
    required("target_device_id", &RelaySessionRequest::target_device_id),
    defaulted("controller_device_id", &RelaySessionRequest::controller_device_id, std::nullopt, Emit::OmitIfAbsent),
    defaulted("controller_device_name", &RelaySessionRequest::controller_device_name, std::nullopt, Emit::OmitIfAbsent),
    defaulted("controller_os", &RelaySessionRequest::controller_os, std::nullopt, Emit::OmitIfAbsent),
    defaulted("preferred_relay_node_id", &RelaySessionRequest::preferred_relay_node_id, std::nullopt,
              Emit::OmitIfAbsent),
    defaulted("node_rtts", &RelaySessionRequest::node_rtts, std::vector<RelayNodeRttProbe>{}, Emit::OmitIfEmpty),
    defaulted("exclude_node_ids", &RelaySessionRequest::exclude_node_ids, std::vector<std::string>{},
              Emit::OmitIfEmpty),
    required("official_only", &RelaySessionRequest::official_only),
    required("require_wss", &RelaySessionRequest::require_wss))

WEVI_JSON_RECORD_IMPL(RelaySessionTicket, "RelaySessionTicket", Positional::YesFieldIndex,
                      required("session_id", &RelaySessionTicket::session_id),
                      required("target_device_id", &RelaySessionTicket::target_device_id),
                      required("relay_ws_url", &RelaySessionTicket::relay_ws_url),
                      required("controller_token", &RelaySessionTicket::controller_token),
                      required("host_token", &RelaySessionTicket::host_token),
                      required("created_at_ms", &RelaySessionTicket::created_at_ms),
                      defaulted("relay_node_id", &RelaySessionTicket::relay_node_id, std::nullopt),
                      defaulted("official_verified", &RelaySessionTicket::official_verified, false),
                      defaulted("standby_candidates", &RelaySessionTicket::standby_candidates,
                                std::vector<OfficialRelayNodeCert>{}))

WEVI_JSON_RECORD_IMPL(RelayTransportCapabilities, "RelayTransportCapabilities", Positional::YesFieldIndex,
                      required("protocol_version", &RelayTransportCapabilities::protocol_version),
                      required("max_parallel_lanes", &RelayTransportCapabilities::max_parallel_lanes),
                      required("supports_raw_stream", &RelayTransportCapabilities::supports_raw_stream),
                      required("supports_udp_fast", &RelayTransportCapabilities::supports_udp_fast),
                      required("supports_diag_speedtest", &RelayTransportCapabilities::supports_diag_speedtest),
                      required("socket_buf_mb", &RelayTransportCapabilities::socket_buf_mb),
                      defaulted("effective_session_kbps", &RelayTransportCapabilities::effective_session_kbps,
                                std::nullopt))

WEVI_JSON_RECORD_IMPL(RelayTrafficReceiptRequest, "RelayTrafficReceiptRequest", Positional::YesFieldIndex,
                      required("session_id", &RelayTrafficReceiptRequest::session_id),
                      required("role", &RelayTrafficReceiptRequest::role),
                      required("tx_bytes", &RelayTrafficReceiptRequest::tx_bytes),
                      required("rx_bytes", &RelayTrafficReceiptRequest::rx_bytes),
                      required("closed", &RelayTrafficReceiptRequest::closed))

WEVI_JSON_ENUM_IMPL(TransportPathKind, "direct_p2p", "official_relay", "self_hosted_relay")

std::string RelaySessionTicket::controller_ws_url() const {
  std::string out = relay_ws_url;
  out += relay_ws_url.find('?') == std::string::npos ? '?' : '&';
  out += "role=controller&token=";
  out += controller_token.value;
  return out;
}

std::size_t media_lane_count(const std::optional<RelayTransportCapabilities>& caps, std::uint8_t profile_lanes) {
  if (!caps || caps->protocol_version < 2) return 1;
  const std::size_t profile = std::clamp<std::size_t>(profile_lanes, 1, kMaxMediaLanes);
  const std::size_t relay = std::clamp<std::size_t>(caps->max_parallel_lanes, 1, kMaxMediaLanes);
  return std::min(profile, relay);
}

}  // namespace wevi_proto::cloud
