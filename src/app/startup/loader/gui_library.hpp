// The window library: the graphical start-up, the shell and everything that
// drives it (GTK, WebKitGTK and their stack) in a shared object of our own,
// libwevi-remote-gui.so, which lives beside the program and is loaded only
// by the graphical mode. The command line, the MCP bridge and the crash
// watchdog never map it nor the libraries it needs.
//
// One copy of everything: the library holds only the window's own modules
// and leaves every other symbol undefined; the program exports what the
// library names (the build lists them from the library) and the library
// binds to the program's copies: the app state, the runtime, the process
// services, the asset tables and every inline or template static.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/startup/entry.hpp"

namespace wevi_zivara_app_lib::startup::loader {

inline constexpr std::string_view kGuiLibraryName = "libwevi-remote-gui.so";

// The library's one entry: the graphical start-up with the program's own
// options; does not return.
inline constexpr const char* kGuiEntrySymbol = "wevi_remote_gui_main";
using GuiEntry = int(GuiStart* start);

// The window library beside `executable` (the real file, symbolic links
// resolved): never found through the current directory or the library path.
// A file that is missing, no regular file, a symbolic link, owned by a user
// other than root or this one, or writable by group or others (the file or
// its folder) is refused. Its path, or the reason, naming the file.
std::expected<std::filesystem::path, std::string> trusted_gui_library(const std::filesystem::path& executable);

// The graphical start-up from the window library beside the running program;
// 1 after a message on standard error that names the file and what to do
// when it cannot be loaded.
int run_graphical_from_library(GuiStart start);

}  // namespace wevi_zivara_app_lib::startup::loader
