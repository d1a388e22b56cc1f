#pragma once
// The tool catalogue that `tools/list` answers with: 41 entries {"annotations",
// "description", "inputSchema", "name"} in a fixed order. Every argument schema also
// offers "idem_key". A call's arguments are checked against its schema first (arg_schema.hpp).

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wevi_zivara::mcp_core {

inline constexpr std::array<std::string_view, 41> kMcpToolNames{
    "wevi_list_devices", "wevi_connect",          "wevi_disconnect",      "wevi_capabilities",  "wevi_set_mode",
    "wevi_open_panel",   "wevi_exec_command",     "wevi_term_list",       "wevi_term_open",     "wevi_term_write",
    "wevi_term_read",    "wevi_term_signal",      "wevi_term_resize",     "wevi_term_close",    "wevi_fs_list",
    "wevi_fs_stat",      "wevi_fs_mkdir",         "wevi_fs_delete",       "wevi_fs_read_text",  "wevi_fs_write_text",
    "wevi_fs_upload",    "wevi_fs_download",      "wevi_tunnel_open",     "wevi_tunnel_list",   "wevi_tunnel_close",
    "wevi_system_state", "wevi_screen_capture",   "wevi_pointer_action",  "wevi_scroll",        "wevi_keyboard_type",
    "wevi_paste_text",   "wevi_keyboard_key",     "wevi_action_sequence", "wevi_clipboard_get", "wevi_clipboard_set",
    "wevi_ui_tree",      "wevi_capture_displays", "wevi_wait_ui",         "wevi_semantic_act",  "wevi_release_inputs",
    "wevi_system_act",
};

// One entry; "idem_key" is added to `properties`.
nlohmann::json tool_def(std::string name, std::string description, bool read_only, bool destructive, bool open_world,
                        nlohmann::json properties, std::initializer_list<std::string_view> required);

// The 41 entries in catalogue order.
nlohmann::json build_mcp_tool_definitions();

// A catalogue name for a name that matches no tool: aliases of common words, else the
// nearest name within 6 edits (first in catalogue order on ties); none otherwise.
std::optional<std::string_view> suggest_closest_mcp_tool(std::string_view name);

}  // namespace wevi_zivara::mcp_core
