// How a device announces itself to the user's cloud mesh: in the signaling
// message that registers it and in the body of the registration call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/json/decl.hpp"
#include "proto/target/kinds.hpp"
#include "proto/target/summary.hpp"

namespace wevi_proto::cloud {

// JSON: compact, keys in member order; `apk_flavor` left out when absent,
// everything else always written (empty text and lists included). Required
// on reading: device_id, display_name, os_platform, node_kind, wrp_port,
// requires_pin; the rest default to absent or empty (null fails for them,
// except for `apk_flavor`). Nothing beyond the JSON types is checked.
struct MeshDeviceRegistration {
  std::string device_id;
  std::string display_name;
  std::string os_platform;  // "linux" from this program
  ZivaraNodeKind node_kind = ZivaraNodeKind::WeviVmInstance;
  std::optional<AndroidApkFlavor> apk_flavor;
  std::string public_key_hex;          // the host identity key, 64 hex digits
  std::uint16_t wrp_port = 0;          // 0 while the device does not host
  std::vector<std::string> lan_addrs;  // "a.b.c.d:port" or "[v6]:port"
  std::vector<std::string> wan_addrs;  // the same, or "udp://" and such an address
  bool requires_pin = false;
  std::vector<ZivaraTargetSummary> targets;
  friend bool operator==(const MeshDeviceRegistration&, const MeshDeviceRegistration&) = default;
};
WEVI_JSON_RECORD(MeshDeviceRegistration);

}  // namespace wevi_proto::cloud
