// The payload records of the signaling channel, one per message type of
// SignalEnvelope (see envelope.hpp), in the envelope's type order.
//
// Each payload is read from a JSON object only, with the kit's rules (keys
// in any order, unknown keys skipped, a repeated key fails, the first
// missing required key in member order fails); the fault text for another
// JSON value names "struct variant SignalEnvelope::<Variant>". Written
// compact in member order; the few keys left out are noted beside them.
// Nested records keep their own forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/account/secret_text.hpp"
#include "proto/cloud/endpoint_directive.hpp"
#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/mesh_registration.hpp"
#include "proto/cloud/relay_cert.hpp"
#include "proto/json/decl.hpp"
#include "proto/policy/net_profile.hpp"
#include "proto/target/summary.hpp"

namespace wevi_proto::cloud::signal {

// Controller to cloud: opens a short signaling session of its own.
struct AuthenticateSession {
  static constexpr std::string_view kType = "authenticate_session", kVariant = "AuthenticateSession";
  SecretText access_token;
  std::string controller_device_id;  // empty when absent
  friend bool operator==(const AuthenticateSession&, const AuthenticateSession&) = default;
};
WEVI_JSON_RECORD(AuthenticateSession);

// Host's mesh agent to cloud: the first message of every connection.
struct RegisterDevice {
  static constexpr std::string_view kType = "register_device", kVariant = "RegisterDevice";
  SecretText access_token;
  MeshDeviceRegistration registration;
  friend bool operator==(const RegisterDevice&, const RegisterDevice&) = default;
};
WEVI_JSON_RECORD(RegisterDevice);

// Cloud to host: the registration is accepted.
struct Registered {
  static constexpr std::string_view kType = "registered", kVariant = "Registered";
  std::string device_id;
  std::vector<MeshNodeSummary> nodes;                            // required, [] when empty
  std::optional<policy::DynamicNetworkProfile> network_profile;  // absent or null: none; left out when none
  std::vector<OfficialRelayNodeCert> relay_nodes;                // empty when absent; left out when empty
  std::string display_name;
  std::string avatar;
  friend bool operator==(const Registered&, const Registered&) = default;
};
WEVI_JSON_RECORD(Registered);

// Host to cloud, every 10 s.
struct Heartbeat {
  static constexpr std::string_view kType = "heartbeat", kVariant = "Heartbeat";
  std::string device_id;
  std::vector<ZivaraTargetSummary> targets;  // required, [] when empty
  std::vector<std::string> lan_addrs;        // empty when absent; left out when empty
  std::vector<std::string> wan_addrs;        // likewise
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
WEVI_JSON_RECORD(Heartbeat);

struct HeartbeatAck {
  static constexpr std::string_view kType = "heartbeat_ack", kVariant = "HeartbeatAck";
  std::uint64_t server_time_ms = 0;  // 0 when absent; not used
  friend bool operator==(const HeartbeatAck&, const HeartbeatAck&) = default;
};
WEVI_JSON_RECORD(HeartbeatAck);

// The complete node list of the account.
struct DirectorySnapshot {
  static constexpr std::string_view kType = "directory_snapshot", kVariant = "DirectorySnapshot";
  std::vector<MeshNodeSummary> nodes;
  friend bool operator==(const DirectorySnapshot&, const DirectorySnapshot&) = default;
};
WEVI_JSON_RECORD(DirectorySnapshot);

// Cloud to host: join a relay session. The reader checks only the shape;
// the agent refuses unusable targets.
struct RelayOpen {
  static constexpr std::string_view kType = "relay_open", kVariant = "RelayOpen";
  std::string session_id;
  std::string host_device_id;
  std::string relay_ws_url;
  SecretText host_token;
  bool is_self_hosted = false;                      // false when absent
  std::optional<OfficialRelayNodeCert> relay_cert;  // absent or null: none; left out when none
  friend bool operator==(const RelayOpen&, const RelayOpen&) = default;
};
WEVI_JSON_RECORD(RelayOpen);

// Controller to cloud: bring the target host into a self-hosted relay session.
struct EphemeralSelfHostedBridge {
  static constexpr std::string_view kType = "ephemeral_self_hosted_bridge", kVariant = "EphemeralSelfHostedBridge";
  std::string target_device_id;
  std::string session_id;
  std::string relay_ws_url;
  SecretText host_token;
  friend bool operator==(const EphemeralSelfHostedBridge&, const EphemeralSelfHostedBridge&) = default;
};
WEVI_JSON_RECORD(EphemeralSelfHostedBridge);

// Candidate address lists below hold "ip:port" (TCP, IPv6 in brackets) or
// "udp://ip:port" texts; every key of the three is required.
struct PunchHoleRequest {
  static constexpr std::string_view kType = "punch_hole_request", kVariant = "PunchHoleRequest";
  std::string target_device_id;  // trimmed by the controller
  std::string session_id;        // a fresh UUID v4 per request
  std::vector<std::string> controller_addrs;
  friend bool operator==(const PunchHoleRequest&, const PunchHoleRequest&) = default;
};
WEVI_JSON_RECORD(PunchHoleRequest);

struct PunchHoleOffer {
  static constexpr std::string_view kType = "punch_hole_offer", kVariant = "PunchHoleOffer";
  std::string session_id;
  std::string controller_device_id;  // the host answers to it
  std::vector<std::string> peer_addrs;
  friend bool operator==(const PunchHoleOffer&, const PunchHoleOffer&) = default;
};
WEVI_JSON_RECORD(PunchHoleOffer);

struct PunchHoleReady {
  static constexpr std::string_view kType = "punch_hole_ready", kVariant = "PunchHoleReady";
  std::string target_device_id;  // the offer's controller_device_id
  std::string session_id;        // the offer's, unchanged
  std::vector<std::string> host_addrs;
  friend bool operator==(const PunchHoleReady&, const PunchHoleReady&) = default;
};
WEVI_JSON_RECORD(PunchHoleReady);

struct ProfileUpdated {
  static constexpr std::string_view kType = "profile_updated", kVariant = "ProfileUpdated";
  std::string display_name;
  std::string avatar;               // empty when absent
  std::uint64_t updated_at_ms = 0;  // 0 when absent
  friend bool operator==(const ProfileUpdated&, const ProfileUpdated&) = default;
};
WEVI_JSON_RECORD(ProfileUpdated);

struct NetworkProfileUpdated {
  static constexpr std::string_view kType = "network_profile_updated", kVariant = "NetworkProfileUpdated";
  policy::DynamicNetworkProfile network_profile;
  friend bool operator==(const NetworkProfileUpdated&, const NetworkProfileUpdated&) = default;
};
WEVI_JSON_RECORD(NetworkProfileUpdated);

struct CloudEndpointMigrated {
  static constexpr std::string_view kType = "cloud_endpoint_migrated", kVariant = "CloudEndpointMigrated";
  SignedCloudEndpointDirective directive;  // verified by the receiver before use
  friend bool operator==(const CloudEndpointMigrated&, const CloudEndpointMigrated&) = default;
};
WEVI_JSON_RECORD(CloudEndpointMigrated);

struct ZivaraAccountSignOut {
  static constexpr std::string_view kType = "zivara_account_sign_out", kVariant = "ZivaraAccountSignOut";
  std::string target_device_id;  // compared byte for byte with the own device id
  std::string reason;            // empty when absent; not interpreted
  friend bool operator==(const ZivaraAccountSignOut&, const ZivaraAccountSignOut&) = default;
};
WEVI_JSON_RECORD(ZivaraAccountSignOut);

// Read and discarded by every receiver; traffic is reported over HTTP.
struct RelayTrafficReceipt {
  static constexpr std::string_view kType = "relay_traffic_receipt", kVariant = "RelayTrafficReceipt";
  std::string session_id;
  std::string role;  // "host" or "controller"; any text is read
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  bool closed = false;  // false when absent
  friend bool operator==(const RelayTrafficReceipt&, const RelayTrafficReceipt&) = default;
};
WEVI_JSON_RECORD(RelayTrafficReceipt);

// Cloud to either side.
struct Error {
  static constexpr std::string_view kType = "error", kVariant = "Error";
  std::string code;  // "target_offline", "register_denied", "unauthorized", ...
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
WEVI_JSON_RECORD(Error);

}  // namespace wevi_proto::cloud::signal
