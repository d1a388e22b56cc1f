// One snapshot of a host's health, the "telemetry" of the system_telemetry
// event and the result of the telemetry command and tool.
//
// JSON: all twelve keys always written, in declaration order; only
// "screen_locked" may be missing (false). Also read as an array of the fields
// in order (11 or 12 elements). `cpu_usage_pct` reads from any JSON number
// (nearest f32, infinite beyond its range); a value that is not finite is
// written as null, which the reader refuses like any other null.
#pragma once

#include <cstdint>
#include <string>

#include "proto/json/decl.hpp"

namespace wevi_proto {

struct ZivaraSystemTelemetry {
  std::string os_name;  // display name of the operating system
  std::string arch;     // processor architecture built for ("x86_64")
  std::string hostname;
  std::uint64_t uptime_secs = 0;  // seconds since boot
  std::uint32_t cpu_cores = 0;    // processors available to the process
  float cpu_usage_pct = 0;        // load in percent, 0..100
  std::uint64_t mem_total_bytes = 0;
  std::uint64_t mem_used_bytes = 0;
  std::uint64_t disk_total_bytes = 0;  // file system holding "/"
  std::uint64_t disk_free_bytes = 0;   // available to unprivileged users
  std::uint32_t active_terminals = 0;  // terminal sessions not exited
  bool screen_locked = false;
  friend bool operator==(const ZivaraSystemTelemetry&, const ZivaraSystemTelemetry&) = default;
};
WEVI_JSON_RECORD(ZivaraSystemTelemetry);

}  // namespace wevi_proto
