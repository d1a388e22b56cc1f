#pragma once
// Writing an application shortcut: the desktop launcher (a ".desktop" file
// whose Exec line opens the launch link with xdg-open) and its icon in the
// user's icon theme. Blocks on file I/O: callers run it on the blocking
// pool, never on the UI thread or an asynchronous worker. Keeps no state;
// two writes of the same slug at once replace the same files (last wins).
//
// Every file is written whole (a temporary file renamed over the old one)
// and ends with mode 0644: a launcher is read by the desktop, not run.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "proto/json/decl.hpp"
#include "proto/url/shortcut_request.hpp"

namespace wevi_zivara::shortcut {

// The reverse-domain prefix of a shortcut's application id.
inline constexpr std::string_view kAppUserModelIdPrefix = "com.wevi.remote.";
// The theme icon named when no icon file was written.
inline constexpr std::string_view kThemeIcon = "wevi-remote";
inline constexpr std::string_view kNoHomeText = "unable to resolve user home directory";

struct CreatedShortcutArtifact {
  std::string platform = "linux";
  std::string path;        // the written ".desktop" file (invalid UTF-8 replaced)
  std::string launch_url;  // the launch link's scheme form
  std::string app_user_model_id;
  friend bool operator==(const CreatedShortcutArtifact&, const CreatedShortcutArtifact&) = default;
};
WEVI_JSON_RECORD(CreatedShortcutArtifact);

// HOME, else USERPROFILE; an unset or empty variable counts as none.
std::optional<std::filesystem::path> user_home_dir();

// Writes "wevi-remote-<slug>.desktop" into `folder` (made with its parents)
// and, with icon bytes and a home folder, "wevi-remote-<slug>.png" into
// <home>/.local/share/icons/hicolor/256x256/apps, whose full path then is
// the launcher's icon (a failed icon write keeps the theme icon and is not
// reported). The launcher's path, or the failing step's I/O text; an icon
// written before a failing launcher write stays.
std::expected<std::filesystem::path, std::string> create_linux_xdg_shortcut(
    const std::filesystem::path& folder, std::string_view name, std::string_view slug, std::string_view deep_link,
    std::optional<std::span<const std::uint8_t>> icon, const std::optional<std::filesystem::path>& home);

// The launcher of `req` in the folder its `destination` names (trimmed,
// exact): "applications" is <home>/.local/share/applications, "desktop" and
// "" are <home>/Desktop, any other text is a folder path itself. The icon is
// the base64 text after the data URL's first "base64," (a text that does not
// decode gives none). Fails with kNoHomeText without a home folder (whatever
// the destination), or with the I/O text of the folder or the launcher.
std::expected<CreatedShortcutArtifact, std::string> create_native_zivara_shortcut(
    const wevi_proto::url::ZivaraShortcutRequest& req,
    const std::optional<std::filesystem::path>& home = user_home_dir());

}  // namespace wevi_zivara::shortcut
