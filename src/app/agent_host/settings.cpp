#include "app/agent_host/settings.hpp"

#include "proto/json/record.hpp"

namespace wevi_zivara_app_lib::agent_host {
namespace {
using namespace wevi_proto::json;
using S = PersistedHostSecuritySettings;

void hidden_pin(std::string& out, const std::optional<std::string>& v) { out += v ? "Some(<hidden>)" : "None"; }
}  // namespace

WEVI_JSON_RECORD_IMPL(PersistedHostSecuritySettings, "PersistedHostSecuritySettings", Positional::No,
                      optional("custom_device_name", &S::custom_device_name),
                      debug_as(optional("security_pin", &S::security_pin), &hidden_pin),
                      defaulted("dynamic_token_enabled", &S::dynamic_token_enabled, true),
                      defaulted("manual_approval_enabled", &S::manual_approval_enabled, true),
                      defaulted("require_verify_for_same_account", &S::require_verify_for_same_account, false),
                      defaulted("hosting_remembered", &S::hosting_remembered, false),
                      defaulted("remember_hosting_state", &S::remember_hosting_state, true),
                      defaulted("close_to_tray", &S::close_to_tray, true),
                      defaulted("silent_autostart", &S::silent_autostart, true),
                      defaulted("allow_zivara_terminal", &S::allow_zivara_terminal, true),
                      defaulted("filesystem_scope", &S::filesystem_scope, std::string("user_home")),
                      defaulted("mcp_allowed", &S::mcp_allowed, false),
                      defaulted("mcp_allow_terminal_exec", &S::mcp_allow_terminal_exec, true),
                      defaulted("mcp_allow_file_read", &S::mcp_allow_file_read, true),
                      defaulted("mcp_allow_file_write", &S::mcp_allow_file_write, false),
                      defaulted("mcp_allow_screen_capture", &S::mcp_allow_screen_capture, false),
                      defaulted("mcp_allow_gui_input", &S::mcp_allow_gui_input, false))

std::optional<PersistedHostSecuritySettings> read_persisted_settings(std::string_view text) {
  auto r = read_text<PersistedHostSecuritySettings>(text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string write_persisted_settings(const PersistedHostSecuritySettings& settings) {
  return write_pretty_text(settings);
}

}  // namespace wevi_zivara_app_lib::agent_host
