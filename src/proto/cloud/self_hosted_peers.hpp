// A self-hosted relay's list of the devices it knows (its answer to
// "/v1/self-hosted/peers"). Read only; the program never writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json/decl.hpp"
#include "proto/target/kinds.hpp"
#include "proto/target/summary.hpp"

namespace wevi_proto::cloud {

// The mesh node's shape with `peer_code` where the node has `user_id`, and
// no `public_key_hex` (both of the node's keys are unknown keys here).
// Required: device_id, peer_code, display_name, os_platform, node_kind,
// online, wrp_port, requires_pin, last_seen_ms.
struct SelfHostedPeerSummary {
  std::string device_id;
  std::string peer_code;  // as the relay lists it; lookups derive their own
  std::string display_name;
  std::string os_platform;
  ZivaraNodeKind node_kind = ZivaraNodeKind::WeviVmInstance;
  std::optional<AndroidApkFlavor> apk_flavor;
  bool online = false;
  std::uint16_t wrp_port = 0;
  std::vector<std::string> lan_addrs;
  std::vector<std::string> wan_addrs;
  bool requires_pin = false;
  std::vector<ZivaraTargetSummary> targets;
  std::uint64_t last_seen_ms = 0;
  friend bool operator==(const SelfHostedPeerSummary&, const SelfHostedPeerSummary&) = default;
};
WEVI_JSON_RECORD(SelfHostedPeerSummary);

// The whole answer; one bad peer fails it.
struct SelfHostedPeersResponse {
  std::vector<SelfHostedPeerSummary> peers;  // the relay's order
  friend bool operator==(const SelfHostedPeersResponse&, const SelfHostedPeersResponse&) = default;
};
WEVI_JSON_RECORD(SelfHostedPeersResponse);

}  // namespace wevi_proto::cloud
