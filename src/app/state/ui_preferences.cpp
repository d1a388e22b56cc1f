#include "app/state/ui_preferences.hpp"

#include <cstdlib>

#include "app/state/files.hpp"
#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/relay_preference.hpp"

namespace wevi_zivara_app_lib {
namespace {
using namespace wevi_proto::json;
using U = UiPreferencesView;

constexpr std::size_t kMaxTokenBytes = 32;
constexpr std::size_t kMaxNodeIdBytes = 128;
constexpr std::string_view kBlank = " \t\r\n\v\f";

std::string_view trimmed(std::string_view text) {
  const auto b = text.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(kBlank) - b + 1);
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

WEVI_JSON_RECORD_IMPL(UiPreferencesView, "UiPreferencesView", Positional::No,
                      optional("language", &U::language, Emit::OmitIfAbsent),
                      optional("theme", &U::theme, Emit::OmitIfAbsent),
                      defaulted("prefer_official_relay_only", &U::prefer_official_relay_only, false),
                      optional("preferred_official_node_id", &U::preferred_official_node_id, Emit::OmitIfAbsent),
                      optional("show_hidden_files", &U::show_hidden_files, Emit::OmitIfAbsent))

std::string ui_preferences_json_text(const UiPreferencesView& prefs) { return write_text(prefs); }

std::optional<std::string> sanitize_pref_token(std::string_view text) {
  text = trimmed(text);
  if (text.empty() || text.size() > kMaxTokenBytes) return std::nullopt;
  for (char c : text)
    if (!token_char(c)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> sanitize_preferred_node_id(std::string_view text) {
  text = trimmed(text);
  if (text.size() > kMaxNodeIdBytes) return std::nullopt;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return std::string(text);
}

UiPreferencesView parse_ui_preferences_text(std::string_view text) {
  auto r = read_text<UiPreferencesView>(text);
  return r ? std::move(*r) : UiPreferencesView{};
}

namespace {
// "zh" or "en" for a language text that names one of them, else none.
std::optional<std::string_view> language_family(std::string_view text) {
  std::string lower;
  for (const char c : wevi_proto::unicode::trim_white_space(text))
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  for (const std::string_view family : {"zh", "en"})
    if (lower == family || lower.starts_with(std::string(family) + "-") || lower.starts_with(std::string(family) + "_"))
      return family;
  return std::nullopt;
}
}  // namespace

bool ui_speaks_chinese(const UiPreferencesView& prefs) {
  if (prefs.language)
    if (const auto family = language_family(*prefs.language)) return *family == "zh";
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = std::getenv(name); value && *value) return language_family(value) == "zh";
  return false;
}

UiPreferencesView load_ui_preferences(const std::filesystem::path& data_dir) {
  const auto text = read_text_file(data_dir / kUiPreferencesFileName);
  return text ? parse_ui_preferences_text(*text) : UiPreferencesView{};
}

UiPreferencesView save_ui_preferences(const std::filesystem::path& data_dir, std::optional<std::string_view> language,
                                      std::optional<std::string_view> theme,
                                      std::optional<bool> prefer_official_relay_only,
                                      std::optional<std::string_view> preferred_official_node_id,
                                      std::optional<bool> show_hidden_files) {
  UiPreferencesView prefs = load_ui_preferences(data_dir);
  if (language)
    if (auto t = sanitize_pref_token(*language)) prefs.language = std::move(t);
  if (theme)
    if (auto t = sanitize_pref_token(*theme)) prefs.theme = std::move(t);
  if (prefer_official_relay_only) {
    prefs.prefer_official_relay_only = *prefer_official_relay_only;
    wevi_zivara::cloud::prefer_official_relay_only().exchange(*prefer_official_relay_only);
  }
  if (preferred_official_node_id)
    if (auto id = sanitize_preferred_node_id(*preferred_official_node_id))
      prefs.preferred_official_node_id = id->empty() ? std::nullopt : std::optional(std::move(*id));
  if (show_hidden_files) prefs.show_hidden_files = show_hidden_files;
  write_state_file(data_dir / kUiPreferencesFileName, write_pretty_text(prefs));
  return prefs;
}

}  // namespace wevi_zivara_app_lib
