// Records of an official relay session: the controller's request, the
// cloud's ticket, a relay's stated capabilities and the traffic receipts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/account/secret_text.hpp"
#include "proto/cloud/relay_cert.hpp"
#include "proto/json/decl.hpp"

namespace wevi_proto::cloud {

// One measured round-trip time to an official relay node.
struct RelayNodeRttProbe {
  std::string node_id;  // as in the node's certificate
  std::uint32_t rtt_ms = 0;
  friend bool operator==(const RelayNodeRttProbe&, const RelayNodeRttProbe&) = default;
};
WEVI_JSON_RECORD(RelayNodeRttProbe);

// Body of POST "/v1/mesh/relay/session". Absent texts and empty lists are
// left out; both flags are always written.
struct RelaySessionRequest {
  std::string target_device_id;
  std::optional<std::string> controller_device_id;
  std::optional<std::string> controller_device_name;
  std::optional<std::string> controller_os;
  std::optional<std::string> preferred_relay_node_id;
  std::vector<RelayNodeRttProbe> node_rtts;
  std::vector<std::string> exclude_node_ids;
  bool official_only = false;  // only an official node may serve the session
  bool require_wss = false;
  friend bool operator==(const RelaySessionRequest&, const RelaySessionRequest&) = default;
};
WEVI_JSON_RECORD(RelaySessionRequest);

// The cloud's answer to a relay session request. The last three members may
// be missing (none, false, empty); null is refused for the flag and the list.
// The debug form hides both tokens.
struct RelaySessionTicket {
  std::string session_id;
  std::string target_device_id;
  std::string relay_ws_url;     // may already hold a query
  SecretText controller_token;  // the controller's credential for the session
  SecretText host_token;        // the host's
  std::uint64_t created_at_ms = 0;
  std::optional<std::string> relay_node_id;
  bool official_verified = false;
  std::vector<OfficialRelayNodeCert> standby_candidates;  // kept for fail-over

  // relay_ws_url + ('&' if it holds a '?' anywhere, else '?') +
  // "role=controller&token=" + controller_token, the token verbatim.
  std::string controller_ws_url() const;

  friend bool operator==(const RelaySessionTicket&, const RelaySessionTicket&) = default;
};
WEVI_JSON_RECORD(RelaySessionTicket);

// What a relay states in the "x-wevi-relay-caps" header of its WebSocket
// upgrade response.
struct RelayTransportCapabilities {
  std::uint32_t protocol_version = 0;
  std::uint8_t max_parallel_lanes = 0;
  bool supports_raw_stream = false;
  bool supports_udp_fast = false;
  bool supports_diag_speedtest = false;
  std::uint32_t socket_buf_mb = 0;  // MiB
  std::optional<std::uint32_t> effective_session_kbps;
  friend bool operator==(const RelayTransportCapabilities&, const RelayTransportCapabilities&) = default;
};
WEVI_JSON_RECORD(RelayTransportCapabilities);

inline constexpr std::size_t kMaxMediaLanes = 8;

// The media lanes of a relayed session, the same on both ends: 1, or with
// relay protocol 2 or later the smaller of the relay's and the profile's
// lane counts, each clamped to 1..8.
std::size_t media_lane_count(const std::optional<RelayTransportCapabilities>& caps, std::uint8_t profile_lanes);

// Body of POST "/v1/relay/client-receipt".
struct RelayTrafficReceiptRequest {
  std::string session_id;  // the base session, without a sub-stream suffix
  std::string role;        // "host" or "controller"
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  bool closed = false;  // true only in the last receipt
  friend bool operator==(const RelayTrafficReceiptRequest&, const RelayTrafficReceiptRequest&) = default;
};
WEVI_JSON_RECORD(RelayTrafficReceiptRequest);

// The path a controller connection finally took.
enum class TransportPathKind : std::uint8_t {
  DirectP2p,        // "direct_p2p": LAN, WAN or a punched path
  OfficialRelay,    // "official_relay"
  SelfHostedRelay,  // "self_hosted_relay"
};
WEVI_JSON_ENUM(TransportPathKind);

}  // namespace wevi_proto::cloud
