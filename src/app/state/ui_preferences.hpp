// The web UI's language and theme, the official-relay-only choice, the
// official relay node the user prefers for relayed connects and the file
// panes' hidden-files switch, kept in "ui_preferences.json" of the data
// directory for every window and start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json/decl.hpp"

namespace wevi_zivara_app_lib {

inline constexpr std::string_view kUiPreferencesFileName = "ui_preferences.json";

struct UiPreferencesView {
  std::optional<std::string> language;  // left out of the JSON when none
  std::optional<std::string> theme;     // left out of the JSON when none
  bool prefer_official_relay_only = false;
  // The cloud's id of the node, handed to it as a hint; left out when none.
  std::optional<std::string> preferred_official_node_id;
  // The file panes show dot names; left out until the switch was first set.
  std::optional<bool> show_hidden_files;
  friend bool operator==(const UiPreferencesView&, const UiPreferencesView&) = default;
};
WEVI_JSON_RECORD(UiPreferencesView);

std::string ui_preferences_json_text(const UiPreferencesView& prefs);

// Trimmed; 1 to 32 bytes of ASCII letters, digits, "-" and "_"; else none.
std::optional<std::string> sanitize_pref_token(std::string_view text);

// The stored preferences; the defaults for a missing file or one that does
// not read (a repeated key, a wrong type, bad JSON). Never fails.
UiPreferencesView load_ui_preferences(const std::filesystem::path& data_dir);
// The same rules over a text.
UiPreferencesView parse_ui_preferences_text(std::string_view text);

// A preferred node id as stored: trimmed, at most 128 bytes without control
// characters; blank clears the preference (an empty result), anything else
// that breaks the rule is refused (none).
std::optional<std::string> sanitize_preferred_node_id(std::string_view text);

// Whether the windows speak Chinese, as the web UI decides it: the preferred
// language when it names Chinese or English, else the process's locale (the
// first of LC_ALL, LC_MESSAGES and LANG that is set, as the web view reads
// it); any spelling of Chinese ("zh", "zh_CN", "zh-Hans") counts.
bool ui_speaks_chinese(const UiPreferencesView& prefs);

// Applies the given values over the stored ones (a language or theme that
// breaks the token rule is ignored, and so is a refused node id; none keeps
// the stored one; a blank node id forgets it; a given hidden-files switch is
// stored as given), sets PREFER_OFFICIAL_RELAY_ONLY
// when that value is given, and replaces the file whole (a failed write is
// one WARN line). The preferences as they now are.
UiPreferencesView save_ui_preferences(const std::filesystem::path& data_dir, std::optional<std::string_view> language,
                                      std::optional<std::string_view> theme,
                                      std::optional<bool> prefer_official_relay_only,
                                      std::optional<std::string_view> preferred_official_node_id = std::nullopt,
                                      std::optional<bool> show_hidden_files = std::nullopt);

}  // namespace wevi_zivara_app_lib
