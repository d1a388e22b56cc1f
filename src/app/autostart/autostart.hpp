// Launch at login as an XDG autostart entry: "<config>/autostart/<app id>.desktop",
// starting this program with "--autostart". The file is the only record of the
// setting; whether it is on is read back from it every time.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wevi_zivara_app_lib::autostart {

// "$XDG_CONFIG_HOME" when set and not empty, else "$HOME/.config", joined with
// "autostart/io.wevi.zivaraapp.desktop"; none when neither variable gives a folder.
std::optional<std::filesystem::path> linux_desktop_path();

// Whether an entry's bytes leave launch at login on: valid UTF-8 that contains
// neither "X-GNOME-Autostart-enabled=false" nor "Hidden=true".
bool entry_text_enabled(std::string_view bytes);

// False when there is no location or the file cannot be read as text; an entry
// another tool wrote counts as well.
bool is_autostart_enabled();

// The Exec value for `exe_path`: the path quoted as one argument ('"', '`', '$'
// and '\' escaped inside the quotes, '%' doubled), the whole then escaped as a
// string value ('\' doubled, tab, line feed and carriage return as \t, \n, \r),
// followed by " --autostart".
std::string exec_value(std::string_view exe_path);

// The nine lines this program writes, each ended by a line feed.
std::string desktop_entry_text(std::string_view exe_path);

// On: writes the entry whole (a reader never sees half of it). Off: removes it,
// nothing to do when there is none. Errors say what failed with the system's text.
std::expected<void, std::string> set_autostart_enabled(bool enabled);

}  // namespace wevi_zivara_app_lib::autostart
