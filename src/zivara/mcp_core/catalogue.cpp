#include "zivara/mcp_core/catalogue.hpp"

namespace wevi_zivara::mcp_core {

using nlohmann::json;

namespace {

json with_description(json schema, std::string_view description) {
  if (!description.empty()) schema["description"] = description;
  return schema;
}

json string_type(std::string_view description = {}) { return with_description({{"type", "string"}}, description); }
json number_type(std::string_view description = {}) { return with_description({{"type", "number"}}, description); }
json boolean_type(std::string_view description = {}) { return with_description({{"type", "boolean"}}, description); }

json one_of(std::initializer_list<std::string_view> values, std::string_view description = {}) {
  json e = json::array();
  for (auto v : values) e.push_back(v);
  return with_description({{"type", "string"}, {"enum", std::move(e)}}, description);
}

json integer(long long minimum, long long maximum, std::string_view description = {}) {
  return with_description({{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}}, description);
}

json integer_from(long long minimum) { return {{"type", "integer"}, {"minimum", minimum}}; }

json string_array(std::string_view description = {}) {
  return with_description({{"type", "array"}, {"items", string_type()}}, description);
}

json string_map() { return {{"type", "object"}, {"additionalProperties", string_type()}}; }

json array_of(json items, int min_items, int max_items) {
  return {{"type", "array"}, {"items", std::move(items)}, {"minItems", min_items}, {"maxItems", max_items}};
}

json required_list(std::initializer_list<std::string_view> names) {
  json r = json::array();
  for (auto n : names) r.push_back(n);
  return r;
}

// The region of `wevi_screen_capture`; extra members are allowed.
json capture_rect_schema(std::string_view description) {
  return with_description(
      {{"type", "object"},
       {"properties",
        {{"x", integer_from(0)}, {"y", integer_from(0)}, {"width", integer_from(1)}, {"height", integer_from(1)}}},
       {"required", required_list({"x", "y", "width", "height"})}},
      description);
}

// One step of `wevi_action_sequence`; extra members are allowed.
json action_step_schema() {
  json props = json::object({
      {"kind", one_of({"click", "double_click", "drag", "scroll", "type", "key", "wait"})},
      {"x", number_type()},
      {"y", number_type()},
      {"to_x", number_type()},
      {"to_y", number_type()},
      {"coord_space", one_of({"snapshot", "monitor"})},
      {"dx", number_type()},
      {"dy", number_type()},
      {"delta_x", number_type()},
      {"delta_y", number_type()},
      {"text", string_type()},
      {"key", string_type()},
      {"modifiers", string_array()},
      {"ms", integer(1, 3000)},
  });
  return {{"type", "object"}, {"properties", std::move(props)}, {"required", required_list({"kind"})}};
}

// The post-action observation arguments every GUI action tool takes.
json observed(json properties) {
  properties["observe_after_ms"] = integer(0, 3000);
  properties["return_snapshot"] = boolean_type();
  properties["max_edge"] = integer(320, 2560);
  return properties;
}

}  // namespace

json tool_def(std::string name, std::string description, bool read_only, bool destructive, bool open_world,
              json properties, std::initializer_list<std::string_view> required) {
  properties["idem_key"] =
      string_type("Optional idempotency key (cached 5m on mutating tools; auto-generated if omitted).");
  return json{
      {"name", std::move(name)},
      {"description", std::move(description)},
      {"annotations", {{"readOnlyHint", read_only}, {"destructiveHint", destructive}, {"openWorldHint", open_world}}},
      {"inputSchema",
       {{"type", "object"},
        {"properties", std::move(properties)},
        {"required", required_list(required)},
        {"additionalProperties", false}}},
  };
}

json build_mcp_tool_definitions() {
  json defs = json::array();
  defs.push_back(tool_def("wevi_list_devices",
                          "Lists known remote servers, desktops, phones, and VMs visible to Wevi Zivara along with "
                          "online status, control mode, lease remaining, known_paths, and capabilities.",
                          true, false, false, json::object(), {}));
  defs.push_back(
      tool_def("wevi_connect",
               "Connects to an already-paired/authorized remote device by host_id with optional control mode "
               "('view'|'background'|'operate') and sliding lease ('ttl_ms'). Never accepts PINs or passwords; if "
               "authentication is needed, returns CREDENTIAL_REQUIRED so you can call wevi_open_panel.",
               false, false, true,
               json::object({{"host_id", string_type("Device host_id from wevi_list_devices")},
                             {"mode", one_of({"view", "background", "operate"})},
                             {"ttl_ms", integer(100, 86400000)},
                             {"fallback_mode", one_of({"view", "background"})},
                             {"trust", boolean_type("Ask the host to trust this device from now on; the host's "
                                                    "person decides. Default false: nothing is asked.")}}),
               {"host_id"}));
  defs.push_back(tool_def("wevi_disconnect",
                          "Disconnects an active remote control connection while leaving persistent PTY sessions "
                          "running on the remote host.",
                          false, false, false, json::object({{"host_id", string_type()}}), {}));
  defs.push_back(tool_def(
      "wevi_capabilities",
      "Returns static node_kind, mode, lease state, known_paths, and live runtime MCP/terminal/screen permissions for "
      "the connected host, with optional bounded long-polling ('wait_for': 'connected'|'resumed'|'bell').",
      true, false, false,
      json::object({{"host_id", string_type()},
                    {"target_id", string_type()},
                    {"wait_for", one_of({"connected", "resumed", "bell"})},
                    {"timeout_ms", integer(100, 15000)}}),
      {}));
  defs.push_back(tool_def(
      "wevi_set_mode",
      "Switches the MCP session between 'view' (read-only observation), 'background' (terminal/FS/tunnel work without "
      "disturbing the human user's mouse/screen), and 'operate' (full GUI + terminal actions), with optional sliding "
      "'ttl_ms' lease. Cannot unpause a human-paused session.",
      false, false, false,
      json::object(
          {{"host_id", string_type()},
           {"mode", one_of({"view", "background", "operate"})},
           {"ttl_ms",
            integer(100, 86400000, "Optional sliding lease duration in ms before auto-downgrading to fallback_mode")},
           {"fallback_mode", one_of({"view", "background"}, "Mode restored when ttl_ms expires (default 'view')")}}),
      {"mode"}));
  defs.push_back(tool_def(
      "wevi_open_panel",
      "Opens the local trusted Wevi Zivara UI panel ('devices', 'pin_auth', 'permissions', or 'terminal') so the human "
      "user can enter credentials or grant permissions safely.",
      false, false, false,
      json::object({{"panel", one_of({"devices", "pin_auth", "permissions", "terminal"})}, {"host_id", string_type()}}),
      {"panel"}));
  defs.push_back(tool_def(
      "wevi_exec_command",
      "Executes a non-interactive command on the remote host (allowed in 'background' and 'operate', or via "
      "single-call 'lease_mode') with optional argv 'args', UTF-8 'stdin', and 'env', returning exit_code, stdout, "
      "stderr, and timing_ms.",
      false, true, true,
      json::object(
          {{"host_id", string_type()},
           {"target_id", string_type()},
           {"command", string_type()},
           {"args", string_array("Optional argv array; bypasses shell quoting when shell is omitted")},
           {"stdin", string_type("Optional UTF-8 stdin payload piped to the process")},
           {"stdin_script", string_type("Alias for stdin")},
           {"env", string_map()},
           {"shell", string_type()},
           {"cwd", string_type()},
           {"timeout_ms", integer(100, 300000)},
           {"max_output_bytes", integer(1024, 2097152)},
           {"lease_mode", one_of({"background", "operate"}, "Optional single-call temporary mode elevation")}}),
      {"command"}));
  defs.push_back(tool_def("wevi_term_list",
                          "Lists all concurrent persistent PTY terminal sessions (running, idle, and exited "
                          "tombstones) on the remote host.",
                          true, false, false, json::object({{"host_id", string_type()}, {"target_id", string_type()}}),
                          {}));
  defs.push_back(tool_def("wevi_term_open",
                          "Opens a new persistent interactive PTY terminal session on the remote host (allowed in "
                          "'background' and 'operate'; survives disconnects until natural exit or wevi_term_close).",
                          false, false, true,
                          json::object({{"host_id", string_type()},
                                        {"target_id", string_type()},
                                        {"title", string_type()},
                                        {"custom_title", string_type()},
                                        {"shell", string_type()},
                                        {"cwd", string_type()},
                                        {"env", string_map()},
                                        {"cols", integer(20, 400)},
                                        {"rows", integer(6, 200)},
                                        {"persistent", boolean_type()}}),
                          {}));
  defs.push_back(tool_def("wevi_term_write",
                          "Writes stdin characters or key sequences (include '\\n' or '\\r' to submit, <= 16 KiB) to "
                          "an open remote PTY session, with optional wait_ms post-observation.",
                          false, true, true,
                          json::object({{"host_id", string_type()},
                                        {"target_id", string_type()},
                                        {"term_id", string_type()},
                                        {"input", string_type()},
                                        {"wait_ms", integer(0, 5000)}}),
                          {"term_id", "input"}));
  defs.push_back(tool_def("wevi_term_read",
                          "Reads ANSI-stripped plain text or clean headless VT screen grid ('screen_snapshot': true) "
                          "from a remote PTY session.",
                          true, false, false,
                          json::object({{"host_id", string_type()},
                                        {"target_id", string_type()},
                                        {"term_id", string_type()},
                                        {"incremental", boolean_type()},
                                        {"screen_snapshot", boolean_type()},
                                        {"scrollback_lines", integer(0, 500)},
                                        {"wait_ms", integer(0, 5000)}}),
                          {"term_id"}));
  defs.push_back(
      tool_def("wevi_term_signal",
               "Sends an out-of-band signal ('sigint', 'sigterm', 'sigkill', 'sigtstp', 'sighup', or 'eof') to the "
               "foreground process group of a remote PTY session.",
               false, true, false,
               json::object({{"host_id", string_type()},
                             {"target_id", string_type()},
                             {"term_id", string_type()},
                             {"signal", one_of({"sigint", "sigterm", "sigkill", "sigtstp", "sighup", "eof"})}}),
               {"term_id", "signal"}));
  defs.push_back(tool_def("wevi_term_resize",
                          "Resizes an active remote PTY session's character grid (cols 20..=400, rows 6..=200).", false,
                          false, false,
                          json::object({{"host_id", string_type()},
                                        {"target_id", string_type()},
                                        {"term_id", string_type()},
                                        {"cols", integer(20, 400)},
                                        {"rows", integer(6, 200)}}),
                          {"term_id", "cols", "rows"}));
  defs.push_back(tool_def("wevi_term_close",
                          "Explicitly terminates a remote PTY session's process tree (or clears an exited tombstone).",
                          false, true, false,
                          json::object({{"host_id", string_type()},
                                        {"target_id", string_type()},
                                        {"term_id", string_type()},
                                        {"force_kill", boolean_type()}}),
                          {"term_id"}));
  defs.push_back(tool_def(
      "wevi_fs_list", "Lists files and directories inside the remote host's permitted filesystem scope.", true, false,
      false, json::object({{"host_id", string_type()}, {"target_id", string_type()}, {"path", string_type()}}), {}));
  defs.push_back(tool_def(
      "wevi_fs_stat", "Checks whether a remote path exists and returns its metadata (is_dir, size_bytes, modified_ms).",
      true, false, false,
      json::object({{"host_id", string_type()}, {"target_id", string_type()}, {"path", string_type()}}), {"path"}));
  defs.push_back(tool_def(
      "wevi_fs_mkdir",
      "Creates a directory (and missing parent directories) on the remote host within its permitted filesystem scope.",
      false, false, false,
      json::object({{"host_id", string_type()}, {"target_id", string_type()}, {"path", string_type()}}), {"path"}));
  defs.push_back(tool_def(
      "wevi_fs_delete", "Deletes a file or directory on the remote host within its permitted filesystem scope.", false,
      true, false, json::object({{"host_id", string_type()}, {"target_id", string_type()}, {"path", string_type()}}),
      {"path"}));
  defs.push_back(tool_def("wevi_fs_read_text",
                          "Reads a UTF-8 text file from the remote host (capped at max_bytes, default 256 KiB).", true,
                          false, false,
                          json::object({{"host_id", string_type()},
                                        {"target_id", string_type()},
                                        {"path", string_type()},
                                        {"max_bytes", integer(64, 2097152)}}),
                          {"path"}));
  defs.push_back(tool_def("wevi_fs_write_text",
                          "Writes UTF-8 text (<= 256 KiB) atomically to a file on the remote host. Bare filenames "
                          "resolve to the remote user's default home/shared directory.",
                          false, true, false,
                          json::object({{"host_id", string_type()},
                                        {"target_id", string_type()},
                                        {"path", string_type()},
                                        {"content", string_type()}}),
                          {"path", "content"}));
  defs.push_back(tool_def(
      "wevi_fs_upload",
      "Uploads a local file (supports '~' and '%USERPROFILE%') to a remote directory ('zivara_dir') or full "
      "destination path ('zivara_path' / 'path') via SHA-256 deduplicated E2EE transfer.",
      false, true, false,
      json::object({{"host_id", string_type()},
                    {"target_id", string_type()},
                    {"local_path", string_type()},
                    {"zivara_dir", string_type()},
                    {"zivara_path", string_type("Optional full destination file or directory path on the remote host")},
                    {"path", string_type("Alias for zivara_path")},
                    {"lease_mode", one_of({"background", "operate"})}}),
      {"local_path"}));
  defs.push_back(
      tool_def("wevi_fs_download",
               "Downloads a file from the remote host ('zivara_path' or 'path') into 'local_dir' or directly to "
               "'local_path' (requires 'background' or 'operate' mode) and verifies SHA-256 integrity.",
               false, true, false,
               json::object({{"host_id", string_type()},
                             {"target_id", string_type()},
                             {"zivara_path", string_type()},
                             {"path", string_type("Alias for zivara_path")},
                             {"local_dir", string_type()},
                             {"local_path", string_type("Exact local destination file path (or directory)")}}),
               {}));
  defs.push_back(tool_def(
      "wevi_tunnel_open",
      "Opens a local loopback TCP port forward over the E2EE WRP channel to zivara_host:zivara_port (allowed in "
      "'background' and 'operate'; local_port=0 picks an ephemeral port).",
      false, false, true,
      json::object({{"host_id", string_type()},
                    {"target_id", string_type()},
                    {"local_port", integer(0, 65535, "Local TCP port to bind (0 selects an available ephemeral port)")},
                    {"bind_ip", string_type("Local loopback bind IP (default '127.0.0.1'; must be loopback)")},
                    {"zivara_host", string_type("Target host reachable from the remote node (e.g. '127.0.0.1')")},
                    {"zivara_port", integer(1, 65535)},
                    {"label", string_type()},
                    {"ttl_secs", integer(5, 86400)}}),
      {"zivara_host", "zivara_port"}));
  defs.push_back(tool_def("wevi_tunnel_list",
                          "Lists active E2EE local TCP port-forward tunnels and byte counters (allowed in 'view', "
                          "'background', and 'operate').",
                          true, false, false, json::object({{"host_id", string_type()}}), {}));
  defs.push_back(tool_def(
      "wevi_tunnel_close",
      "Closes a specific local TCP port-forward tunnel by 'tunnel_id' or all tunnels on the host ('all': true).", false,
      false, false, json::object({{"host_id", string_type()}, {"tunnel_id", string_type()}, {"all", boolean_type()}}),
      {}));
  defs.push_back(tool_def("wevi_system_state",
                          "Returns structured CPU, memory, disk, uptime, active PTY count, lock-screen state, control "
                          "mode, lease remaining, and known_paths from the remote host.",
                          true, false, false, json::object({{"host_id", string_type()}, {"target_id", string_type()}}),
                          {}));
  defs.push_back(tool_def(
      "wevi_screen_capture",
      "Captures an on-demand PNG snapshot (<= 2 MiB) of a graphical remote target, returning monitor_size, "
      "snapshot_size, crop_rect, scale, and a snapshot_token (30s fast TTL + 300s elastic dhash64 renewal).",
      true, false, false,
      json::object(
          {{"host_id", string_type()},
           {"target_id", string_type()},
           {"max_edge", integer(320, 2560)},
           {"rect", capture_rect_schema("Optional region-of-interest crop {x, y, width, height} (monitor pixels by "
                                        "default, or parent snapshot pixels when parent_snapshot_token is set).")},
           {"parent_snapshot_token",
            string_type("Optional token whose snapshot coordinate space 'rect' is expressed in")},
           {"wait_change_ms", integer(0, 5000)},
           {"baseline_snapshot_token", string_type()}}),
      {}));
  defs.push_back(tool_def(
      "wevi_pointer_action",
      "Performs a coordinate-verified mouse or touch action ('click', 'double_click', 'drag', 'move', 'down', 'up') "
      "bound to snapshot_token in 'snapshot' (default) or 'monitor' coord_space.",
      false, true, true,
      observed(json::object(
          {{"host_id", string_type()},
           {"target_id", string_type()},
           {"snapshot_token", string_type()},
           {"x", number_type()},
           {"y", number_type()},
           {"to_x", number_type("Destination X when action='drag'")},
           {"to_y", number_type("Destination Y when action='drag'")},
           {"coord_space", one_of({"snapshot", "monitor"}, "Coordinate space for x/y/to_x/to_y (default 'snapshot')")},
           {"duration_ms", integer(60, 3000)},
           {"action", one_of({"click", "double_click", "drag", "move", "down", "up"})},
           {"button", one_of({"left", "right", "middle"})}})),
      {"snapshot_token", "x", "y"}));
  defs.push_back(tool_def(
      "wevi_scroll",
      "Scrolls the mouse wheel at (x, y). Sign convention: dy < 0 scrolls DOWN (content moves up), dy > 0 scrolls UP; "
      "dx < 0 scrolls RIGHT, dx > 0 scrolls LEFT. Supports unit='pixels' (default, 120px ≈ 1 notch) or unit='ticks'.",
      false, true, true,
      observed(json::object(
          {{"host_id", string_type()},
           {"target_id", string_type()},
           {"snapshot_token", string_type()},
           {"x", number_type()},
           {"y", number_type()},
           {"coord_space", one_of({"snapshot", "monitor"})},
           {"dx", number_type("Horizontal scroll (< 0 scrolls right, > 0 scrolls left)")},
           {"dy", number_type("Vertical scroll (< 0 scrolls down / content moves up, > 0 scrolls up; default "
                              "-120 pixels or -1 tick)")},
           {"delta_x", number_type("Alias for dx")},
           {"delta_y", number_type("Alias for dy")},
           {"unit", one_of({"pixels", "ticks"})}})),
      {"snapshot_token", "x", "y"}));
  defs.push_back(tool_def(
      "wevi_keyboard_type",
      "Types Unicode text into the focused GUI window via direct Unicode commit (default) or clipboard paste fallback.",
      false, true, true,
      observed(json::object(
          {{"host_id", string_type()},
           {"target_id", string_type()},
           {"text", string_type()},
           {"method", one_of({"unicode", "clipboard_ctrl_v", "clipboard_shift_insert", "clipboard_ctrl_shift_v"})},
           {"snapshot_token", string_type()},
           {"baseline_snapshot_token", string_type()}})),
      {"text"}));
  defs.push_back(
      tool_def("wevi_paste_text",
               "Pastes multi-line, code, or CJK text reliably via remote system clipboard + paste shortcut with "
               "configurable sync_delay_ms (solves nested RDP rdpclip.exe races), line_ending normalization, optional "
               "clipboard restoration, and optional Enter submit.",
               false, true, true,
               observed(json::object({{"host_id", string_type()},
                                      {"target_id", string_type()},
                                      {"text", string_type()},
                                      {"line_ending", one_of({"preserve", "lf", "crlf"})},
                                      {"shortcut", one_of({"auto", "ctrl_v", "cmd_v", "shift_insert", "ctrl_shift_v"})},
                                      {"sync_delay_ms", integer(0, 2000)},
                                      {"restore_clipboard", boolean_type()},
                                      {"press_enter", boolean_type()},
                                      {"snapshot_token", string_type()},
                                      {"baseline_snapshot_token", string_type()}})),
               {"text"}));
  defs.push_back(tool_def(
      "wevi_keyboard_key",
      "Sends a pre-validated key or arbitrary modifier chord (e.g., 'ctrl+m', 'Ctrl+Shift+P', 'cmd_v', "
      "'alt_f4', 'f11', 'enter') with automatic HidKey press+release fallback on older hosts.",
      false, true, true,
      observed(json::object({{"host_id", string_type()},
                             {"target_id", string_type()},
                             {"key", string_type()},
                             {"modifiers", string_array("Optional extra modifier names (e.g. ['ctrl', 'shift'])")},
                             {"snapshot_token", string_type()}})),
      {"key"}));
  defs.push_back(
      tool_def("wevi_action_sequence",
               "Executes a statically pre-validated micro-batch of 1..=8 GUI steps ('click', 'double_click', 'drag', "
               "'scroll', 'type', 'key', 'wait'). Stops immediately on error or human pause.",
               false, true, true,
               observed(json::object({{"host_id", string_type()},
                                      {"target_id", string_type()},
                                      {"snapshot_token", string_type()},
                                      {"coord_space", one_of({"snapshot", "monitor"})},
                                      {"steps", array_of(action_step_schema(), 1, 8)}})),
               {"steps"}));
  defs.push_back(tool_def("wevi_clipboard_get", "Reads plain text from the remote host's system GUI clipboard.", true,
                          false, false, json::object({{"host_id", string_type()}, {"target_id", string_type()}}), {}));
  defs.push_back(tool_def(
      "wevi_clipboard_set", "Writes plain text (<= 64 KiB) to the remote host's system GUI clipboard.", false, true,
      false, json::object({{"host_id", string_type()}, {"target_id", string_type()}, {"text", string_type()}}),
      {"text"}));
  defs.push_back(
      tool_def("wevi_ui_tree",
               "Queries the semantic accessibility / window UI tree (macOS AXUIElement, Windows Win32, WeviVM Android "
               "uiautomator) with password fields redacted, issuing a snapshot_token and element 'center' coordinates.",
               true, false, false,
               json::object({{"host_id", string_type()},
                             {"target_id", string_type()},
                             {"query", string_type("Optional case-insensitive filter matching role, title, or value")},
                             {"clickable_only", boolean_type()},
                             {"max_depth", integer(1, 12)},
                             {"max_nodes", integer(8, 256)}}),
               {}));
  defs.push_back(tool_def(
      "wevi_capture_displays",
      "Returns available display geometries/modes on the connected host and issues a fresh snapshot_token without "
      "dumping multi-MB raw base64 into JSON text (set include_thumbnails=true to receive an MCP image content block).",
      true, false, false,
      json::object({{"host_id", string_type()},
                    {"target_id", string_type()},
                    {"max_edge", integer(320, 2560)},
                    {"include_thumbnails", boolean_type()}}),
      {}));
  defs.push_back(tool_def("wevi_wait_ui",
                          "Polls the semantic accessibility UI tree until a node matching text, resource_id, or "
                          "content_desc appears (state='present') or disappears (state='absent').",
                          true, false, false,
                          json::object({{"host_id", string_type()},
                                        {"target_id", string_type()},
                                        {"text", string_type()},
                                        {"resource_id", string_type()},
                                        {"content_desc", string_type()},
                                        {"state", one_of({"present", "absent"})},
                                        {"timeout_ms", integer(200, 30000)},
                                        {"poll_interval_ms", integer(100, 2000)}}),
                          {}));
  defs.push_back(tool_def("wevi_semantic_act",
                          "Resolves a UI node by text, resource_id, or content_desc in the live accessibility tree and "
                          "dispatches tap, long_press, or type at its center with optional snapshot_token epoch guard.",
                          false, true, true,
                          json::object({{"host_id", string_type()},
                                        {"target_id", string_type()},
                                        {"action", one_of({"tap", "click", "long_press", "type"})},
                                        {"text", string_type()},
                                        {"resource_id", string_type()},
                                        {"content_desc", string_type()},
                                        {"input_text", string_type()},
                                        {"duration_ms", integer(250, 3000)},
                                        {"snapshot_token", string_type()}}),
                          {}));
  defs.push_back(
      tool_def("wevi_release_inputs",
               "Immediately releases all held mouse buttons, modifier keys, and active touch slots on the remote host.",
               false, false, true, json::object({{"host_id", string_type()}, {"target_id", string_type()}}), {}));
  defs.push_back(tool_def("wevi_system_act",
                          "Dispatches a capability-checked OS system or power action ('home', 'back', 'recents', "
                          "'lock_screen', 'ctrl_alt_del', 'sleep', 'hibernate') on the remote target.",
                          false, true, true,
                          json::object({{"host_id", string_type()},
                                        {"target_id", string_type()},
                                        {"action", one_of({"home", "back", "recents", "lock_screen", "ctrl_alt_del",
                                                           "sleep", "hibernate"})}}),
                          {"action"}));
  return defs;
}

}  // namespace wevi_zivara::mcp_core
