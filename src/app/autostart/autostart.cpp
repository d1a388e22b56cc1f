#include "app/autostart/autostart.hpp"

#include <cstdlib>
#include <iterator>
#include <system_error>

#include "app/context/shell_config.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault/atomic_file.hpp"
#include "zivara/vault/os.hpp"

namespace wevi_zivara_app_lib::autostart {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The path the entry starts: an AppImage's own file when this runs from one,
// else the running executable (links resolved when that works).
std::expected<std::string, std::string> executable_path() {
  if (const auto appimage = env_value("APPIMAGE"); appimage && !appimage->empty()) {
    std::error_code ec;
    if (fs::is_regular_file(*appimage, ec)) return wevi_proto::unicode::from_utf8_lossy(*appimage);
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("unable to locate executable: " + ec.message());
  if (auto resolved = fs::canonical(exe, ec); !ec) exe = std::move(resolved);
  return wevi_proto::unicode::from_utf8_lossy(exe.string());
}

}  // namespace

std::optional<fs::path> linux_desktop_path() {
  fs::path base;
  if (const auto xdg = env_value("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (const auto home = env_value("HOME"); home && !home->empty()) {
    base = fs::path(*home) / ".config";
  } else {
    return std::nullopt;
  }
  return base / "autostart" / (std::string(context::kAppIdentifier) + ".desktop");
}

bool entry_text_enabled(std::string_view bytes) {
  if (!wevi_proto::unicode::is_valid_utf8(bytes)) return false;
  return bytes.find("X-GNOME-Autostart-enabled=false") == std::string_view::npos &&
         bytes.find("Hidden=true") == std::string_view::npos;
}

bool is_autostart_enabled() {
  const auto path = linux_desktop_path();
  if (!path) return false;
  const auto text = wevi_zivara::vault::read_whole_text(*path);
  return text && entry_text_enabled(*text);
}

std::string exec_value(std::string_view exe_path) {
  // One argument of the command line: quoted, with '%' kept from being a field code.
  std::string argument = "\"";
  for (const char c : exe_path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') argument.push_back('\\');
    if (c == '%') argument.push_back('%');
    argument.push_back(c);
  }
  argument += "\" --autostart";
  // The key's value is a string: its own escapes come on top of the quoting.
  std::string value;
  for (const char c : argument) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\t':
        value += "\\t";
        break;
      case '\r':
        value += "\\r";
        break;
      default:
        value.push_back(c);
    }
  }
  return value;
}

std::string desktop_entry_text(std::string_view exe_path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Wevi Zivara\n"
         "Comment=Wevi Zivara Background Host & Controller\n"
         "Exec=" +
         exec_value(exe_path) +
         "\n"
         "Terminal=false\n"
         "StartupNotify=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::expected<void, std::string> set_autostart_enabled(bool enabled) {
  const auto path = linux_desktop_path();
  if (!path) return std::unexpected("XDG config directory unavailable");
  std::error_code ec;
  if (!enabled) {
    if (const auto st = fs::symlink_status(*path, ec); ec || !fs::exists(st)) return {};
    if (!fs::remove(*path, ec) && ec)
      return std::unexpected("failed to remove " + path->string() + ": " + ec.message());
    return {};
  }
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected("failed to create autostart directory: " + ec.message());
  const auto exe = executable_path();
  if (!exe) return std::unexpected(exe.error());
  const std::string text = desktop_entry_text(*exe);
  if (auto written = wevi_zivara::vault::atomic_write_bytes(*path, wevi_zivara::vault::as_bytes(text)); !written)
    return std::unexpected("failed to write XDG autostart file: " + written.error());
  return {};
}

}  // namespace wevi_zivara_app_lib::autostart
