// What a host says about one of its targets, as listed in the session's
// target lists and the cloud's mesh records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/json/decl.hpp"
#include "proto/target/capabilities.hpp"
#include "proto/target/display_size.hpp"

namespace wevi_proto {

// JSON: absent `android_api` is written as null, absent `battery_percent`
// left out (and in the array form may be left off the end).
struct ZivaraTargetSummary {
  std::string id;      // requests name the target by it ("display-0")
  std::string name;    // label for people
  std::string status;  // "online", "stopped", ...; readers keep any text
  DisplaySize resolution;
  std::uint32_t refresh_rate = 0;  // whole Hz
  std::optional<std::uint32_t> android_api;
  TargetCapabilities capabilities;
  // 0..100 by the writer's rule; the reader takes 0..255.
  std::optional<std::uint8_t> battery_percent;
  friend bool operator==(const ZivaraTargetSummary&, const ZivaraTargetSummary&) = default;
};
WEVI_JSON_RECORD(ZivaraTargetSummary);

}  // namespace wevi_proto
