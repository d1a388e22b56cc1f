// Session set-up and control events. Each record is the "data" of one event; members in
// declaration order, which the event form writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json/decl.hpp"
#include "proto/policy/net_profile.hpp"
#include "proto/target/summary.hpp"

namespace wevi_proto::event {

// "welcome": admits the controller: the host's identity and transcript attestation, its targets, the UDP fast path, a
// reconnect ticket and the network profile.
struct Welcome {
  std::string host_id;
  std::string host_name;
  std::string host_platform;
  std::uint32_t protocol_version = 0;
  std::vector<ZivaraTargetSummary> targets;
  std::optional<std::uint16_t> udp_port;
  std::optional<std::string> udp_key_hex;
  std::optional<std::string> reconnect_ticket;
  std::optional<policy::DynamicNetworkProfile> network_profile;
  std::optional<std::string> host_identity_pubkey_hex;
  std::optional<std::string> host_transcript_sig_hex;
  bool trusted_device_enrolled = false;
  friend bool operator==(const Welcome&, const Welcome&) = default;
};
WEVI_JSON_RECORD(Welcome);

// "auth_pending": the admission waits for the host user or a credential.
struct AuthPending {
  std::string host_id;
  std::string host_name;
  std::string request_id;
  std::uint16_t timeout_secs = 0;
  bool credential_accepted = false;
  bool manual_approval_active = false;
  friend bool operator==(const AuthPending&, const AuthPending&) = default;
};
WEVI_JSON_RECORD(AuthPending);

// "action_ok": a request succeeded with nothing else to return.
struct ActionOk {
  std::string action;
  std::string detail;
  friend bool operator==(const ActionOk&, const ActionOk&) = default;
};
WEVI_JSON_RECORD(ActionOk);

// "session_kicked": the host's user ended the session.
struct SessionKicked {
  std::string reason_code;
  std::string message;
  friend bool operator==(const SessionKicked&, const SessionKicked&) = default;
};
WEVI_JSON_RECORD(SessionKicked);

// "error": a request or handshake refused, with a machine code.
struct Error {
  std::string code;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
WEVI_JSON_RECORD(Error);

}  // namespace wevi_proto::event
