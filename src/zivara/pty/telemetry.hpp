#pragma once
// A snapshot of the host computer for the controller's system view: operating system,
// host name, uptime, processors and load, memory and disk space. Every source that cannot
// be read falls back to a fixed value, so the call never fails. The file paths and the
// host name are injectable so that tests read fixtures.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "proto/content/system_telemetry.hpp"
#include "zivara/pty/login_env.hpp"

namespace wevi_zivara::pty {

struct TelemetrySources {
  fs::path os_release = "/etc/os-release";
  fs::path uptime = "/proc/uptime";
  fs::path loadavg = "/proc/loadavg";
  fs::path meminfo = "/proc/meminfo";
  fs::path disk_root = "/";
  // The system host name as its raw bytes (up to 256); none when it cannot be read.
  std::function<std::optional<std::string>()> hostname;
  // The processors available to the process; none when unknown.
  std::function<std::optional<std::uint32_t>()> cpu_count;
  ProcessEnv env;

  static TelemetrySources system();
};

wevi_proto::ZivaraSystemTelemetry collect_host_system_telemetry(
    std::uint32_t active_terminals, bool screen_locked, const TelemetrySources& sources = TelemetrySources::system());

// Wall-clock milliseconds since the Unix epoch; 0 before it.
std::uint64_t now_ms();

}  // namespace wevi_zivara::pty
