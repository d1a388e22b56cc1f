#include "app/state/device_name.hpp"

#include <cstdlib>
#include <system_error>

#include "app/agent_host/hooks.hpp"
#include "app/state/files.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_zivara_app_lib {
std::string detect_system_device_name(const DeviceNameSources& sources) {
  if (const auto text = read_text_file(sources.hostname_file)) {
    const std::string_view name = wevi_proto::unicode::trim_white_space(*text);
    if (!name.empty()) return std::string(name) + " (Linux)";
  }
  std::optional<std::string> env;
  if (sources.getenv) {
    env = sources.getenv("HOSTNAME");
  } else if (const char* v = std::getenv("HOSTNAME")) {
    env = std::string(v);
  }
  if (env && wevi_proto::unicode::is_valid_utf8(*env)) {
    const std::string_view name = wevi_proto::unicode::trim_white_space(*env);
    if (!name.empty()) {
      if (name.find('(') != std::string_view::npos) return std::string(name);
      return std::string(name) + " (Linux)";
    }
  }
  return "Wevi Zivara (Linux)";
}

std::string persist_local_device_name(const std::filesystem::path& data_dir, std::optional<std::string_view> name,
                                      const DeviceNameSources& sources) {
  const auto path = data_dir / kDeviceNameFileName;
  auto clean = sanitize_custom_device_name(name);
  if (!clean) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return detect_system_device_name(sources);
  }
  write_state_file(path, *clean);
  return std::move(*clean);
}

std::string resolve_local_device_name(const std::filesystem::path& data_dir, const DeviceNameSources& sources) {
  if (const auto text = read_text_file(data_dir / kDeviceNameFileName))
    if (auto name = parse_device_name_text(*text)) return std::move(*name);
  return detect_system_device_name(sources);
}

std::optional<std::string> parse_device_name_text(std::string_view text) {
  if (!wevi_proto::unicode::is_valid_utf8(text)) return std::nullopt;
  return sanitize_custom_device_name(text);
}

std::string_view default_trust_mode_str() { return "trusted"; }

}  // namespace wevi_zivara_app_lib
