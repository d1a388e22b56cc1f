/*
 * Turns a shortcut request into files on disk: the texts are worked out first, then the folder is
 * chosen and made, then the icon is written, and last the launcher that names it.
 * create_native_zivara_shortcut drives this and leaves the file work to create_linux_xdg_shortcut,
 * which can also be called by itself with ready texts. The slug ties the results together, being
 * part of both file names and of the application id. Icon trouble costs only the picture, while a
 * folder or launcher failure ends the call with its error text.
 */
#include "zivara/shortcut/shortcut_files.hpp"

#include <cstdlib>
#include <system_error>

#include "proto/json/record.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/shortcut/shortcut_text.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/ws/addr/base64.hpp"

namespace wevi_zivara::shortcut {

WEVI_JSON_RECORD_IMPL(CreatedShortcutArtifact, "CreatedShortcutArtifact", wevi_proto::json::Positional::No,
                      wevi_proto::json::required("platform", &CreatedShortcutArtifact::platform),
                      wevi_proto::json::required("path", &CreatedShortcutArtifact::path),
                      wevi_proto::json::required("launch_url", &CreatedShortcutArtifact::launch_url),
                      wevi_proto::json::required("app_user_model_id", &CreatedShortcutArtifact::app_user_model_id))

namespace {

namespace fs = std::filesystem;
constexpr auto kReadable =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// Success is judged by the error code alone, because create_directories returns false for a folder
// that already exists, which is fine here.
std::expected<void, std::string> make_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Whole-file replacement, then readable by everyone (the desktop reads it).
std::expected<void, std::string> write_readable(const fs::path& target, std::span<const std::uint8_t> bytes) {
  if (auto w = vault::atomic_write_bytes(target, bytes); !w) return std::unexpected(std::move(w.error()));
  std::error_code ec;
  // Comes after the write because the rename puts a new file in place, so a mode set on the old
  // one would be lost.
  fs::permissions(target, kReadable, fs::perm_options::replace, ec);
  return {};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Each failure here, from a missing home to a failed write, comes back as an empty result, which
// lets the caller keep the theme icon.
std::optional<std::string> write_icon(std::string_view slug, std::span<const std::uint8_t> icon,
                                      const std::optional<fs::path>& home) {
  if (!home) return std::nullopt;
  const fs::path dir = *home / ".local/share/icons/hicolor/256x256/apps";
  if (!make_folder(dir)) return std::nullopt;
  const fs::path file = dir / ("wevi-remote-" + std::string(slug) + ".png");
  if (!write_readable(file, icon)) return std::nullopt;
  return file.string();
}

std::optional<std::vector<std::uint8_t>> icon_bytes(const std::optional<std::string>& data_url) {
  if (!data_url) return std::nullopt;
  std::string_view payload = *data_url;
  constexpr std::string_view kMarker = "base64,";
  // For "data:image/png;base64,AAAA" the marker is found at 15, so 15 + 7 = 22 characters go and
  // "AAAA" is decoded; a text without the marker is decoded whole.
  if (const auto at = payload.find(kMarker); at != std::string_view::npos) payload.remove_prefix(at + kMarker.size());
  return ws::base64_decode(payload);
}

fs::path launcher_folder(std::string_view destination, const fs::path& home) {
  const std::string_view d = wevi_proto::unicode::trim_white_space(destination);
  if (d == "applications") return home / ".local/share/applications";
  if (d == "desktop" || d.empty()) return home / "Desktop";
  // A relative path is left as it is and so resolves against the process's working directory; "~"
  // is not expanded.
  return fs::path(std::string(d));
}

}  // namespace

std::optional<fs::path> user_home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"})
    if (const char* v = std::getenv(name); v && *v) return fs::path(v);
  return std::nullopt;
}

std::expected<fs::path, std::string> create_linux_xdg_shortcut(const fs::path& folder, std::string_view name,
                                                               std::string_view slug, std::string_view deep_link,
                                                               std::optional<std::span<const std::uint8_t>> icon,
                                                               const std::optional<fs::path>& home) {
  if (auto made = make_folder(folder); !made) return std::unexpected(std::move(made.error()));
  // The icon goes first because the launcher's text needs its final path; the theme name stands
  // until that write has succeeded.
  std::string icon_value(kThemeIcon);
  if (icon)
    if (auto written = write_icon(slug, *icon, home)) icon_value = std::move(*written);
  const fs::path file = folder / ("wevi-remote-" + std::string(slug) + ".desktop");
  const std::string text = launcher_text(name, deep_link, icon_value, slug);
  if (auto w = write_readable(file, bytes_of(text)); !w) return std::unexpected(std::move(w.error()));
  return file;
}

std::expected<CreatedShortcutArtifact, std::string> create_native_zivara_shortcut(
    const wevi_proto::url::ZivaraShortcutRequest& req, const std::optional<fs::path>& home) {
  const std::string deep_link = req.launch_uri.to_scheme_url();
  const std::string slug = shortcut_slug(req);
  const std::string name = launcher_name(req);
  const auto icon = icon_bytes(req.icon_data_url);
  // Checked before the first folder or file is made, so a request without a home folder leaves
  // nothing behind.
  if (!home) return std::unexpected(std::string(kNoHomeText));
  const fs::path folder = launcher_folder(req.destination, *home);
  if (auto made = make_folder(folder); !made) return std::unexpected(std::move(made.error()));
  std::optional<std::span<const std::uint8_t>> icon_view;
  // Only a view is passed on; the decoded bytes stay owned by icon, which lives until this
  // function returns.
  if (icon) icon_view = std::span<const std::uint8_t>(*icon);
  auto path = create_linux_xdg_shortcut(folder, name, slug, deep_link, icon_view, home);
  if (!path) return std::unexpected(std::move(path.error()));
  CreatedShortcutArtifact out;
  out.path = wevi_proto::unicode::from_utf8_lossy(path->string());
  out.launch_url = deep_link;
  out.app_user_model_id = std::string(kAppUserModelIdPrefix) + slug;
  return out;
}

}  // namespace wevi_zivara::shortcut
