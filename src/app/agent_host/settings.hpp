// "host_security.json": the host's persisted security and hosting preferences,
// one object of 17 keys written pretty (two blanks) in declaration order.
//
// Reading: unknown keys are ignored, a missing key takes its default, and a
// value of the wrong type, a key seen twice or text that is not JSON makes the
// whole file invalid (the caller then uses every default). The PIN is stored
// sealed ("enc:v1:..."); a plain stored PIN is a legacy value that the backend
// seals again at construction.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "proto/json/decl.hpp"

namespace wevi_zivara_app_lib::agent_host {

inline constexpr std::string_view kSecuritySettingsFileName = "host_security.json";

struct PersistedHostSecuritySettings {
  std::optional<std::string> custom_device_name;
  std::optional<std::string> security_pin;  // sealed; never shown in the debug form
  bool dynamic_token_enabled = true;
  bool manual_approval_enabled = true;
  bool require_verify_for_same_account = false;
  bool hosting_remembered = false;
  bool remember_hosting_state = true;
  bool close_to_tray = true;
  bool silent_autostart = true;
  bool allow_zivara_terminal = true;
  std::string filesystem_scope = "user_home";
  bool mcp_allowed = false;
  bool mcp_allow_terminal_exec = true;
  bool mcp_allow_file_read = true;
  bool mcp_allow_file_write = false;
  bool mcp_allow_screen_capture = false;
  bool mcp_allow_gui_input = false;
  friend bool operator==(const PersistedHostSecuritySettings&, const PersistedHostSecuritySettings&) = default;
};
WEVI_JSON_RECORD(PersistedHostSecuritySettings);

// None for text that is not a valid settings file.
std::optional<PersistedHostSecuritySettings> read_persisted_settings(std::string_view text);
// Pretty JSON, no trailing newline.
std::string write_persisted_settings(const PersistedHostSecuritySettings& settings);

}  // namespace wevi_zivara_app_lib::agent_host
