// The name this computer shows to controllers, the cloud's device list and
// the MCP gateway: a custom name kept in "device-name.txt" of the data
// directory, else one derived from the system's host name.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wevi_zivara_app_lib {

inline constexpr std::string_view kDeviceNameFileName = "device-name.txt";

// Where the derived name comes from; tests pass their own.
struct DeviceNameSources {
  std::filesystem::path hostname_file = "/etc/hostname";
  std::function<std::optional<std::string>(std::string_view)> getenv;  // empty: the process environment

  static DeviceNameSources system() { return {}; }
};

// "<host name> (Linux)" from the host name file; else from HOSTNAME (kept as
// it stands when it already holds "("); else "Wevi Zivara (Linux)".
std::string detect_system_device_name(const DeviceNameSources& sources = DeviceNameSources::system());

// Stores the custom name (sanitised; written whole and atomically) or, for
// none, removes the file; the name now in effect. Failures are ignored (a
// failed write is one WARN line).
std::string persist_local_device_name(const std::filesystem::path& data_dir, std::optional<std::string_view> name,
                                      const DeviceNameSources& sources = DeviceNameSources::system());

// The stored custom name (sanitised as read; the file is not rewritten),
// else the derived one.
std::string resolve_local_device_name(const std::filesystem::path& data_dir,
                                      const DeviceNameSources& sources = DeviceNameSources::system());

// The custom name a "device-name.txt" content stands for: none when it is not
// UTF-8 or nothing is left under the name rule.
std::optional<std::string> parse_device_name_text(std::string_view text);

// The trust mode of an account record that names none.
std::string_view default_trust_mode_str();

}  // namespace wevi_zivara_app_lib
