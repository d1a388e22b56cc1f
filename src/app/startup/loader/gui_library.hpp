// The window library: the graphical start-up, the shell and everything that
// drives it (GTK, WebKitGTK and their stack) in a shared object of our own,
// libwevi-remote-gui.so, whose bytes the build embeds in the program (a
// section of their own, gui_image.S): the program stays one file, and an
// update that replaces it replaces the window too. Only the graphical mode
// loads it: it writes the bytes to an anonymous memory file, seals it and
// loads that. The command line, the MCP bridge and the crash watchdog never
// read those bytes nor map the libraries the window needs.
//
// One copy of everything: the library holds only the window's own modules
// and leaves every other symbol undefined; the program exports what the
// library names (the build lists them from the library) and the library
// binds to the program's copies: the app state, the runtime, the process
// services, the asset tables and every inline or template static.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/startup/entry.hpp"

namespace wevi_zivara_app_lib::startup::loader {

// The memory file's name, as /proc/<pid>/maps and fd links show it.
inline constexpr std::string_view kGuiLibraryName = "libwevi-remote-gui.so";

// The library's one entry: the graphical start-up with the program's own
// options; does not return.
inline constexpr const char* kGuiEntrySymbol = "wevi_remote_gui_main";
using GuiEntry = int(GuiStart* start);

// Loads a shared object from `image`: written to a memory file (close-on-exec,
// sealed against writes and changes of size), loaded through
// /proc/self/fd/<n> with all its symbols bound now (a library that does not
// match the program fails here, not halfway through the start-up), its entry
// found. The file stays open until the process ends, so that the name the
// loader gives the library still opens it (backtraces, sanitizer reports).
// Otherwise the step that failed and why.
std::expected<GuiEntry*, std::string> load_gui_library(std::span<const std::byte> image);

// The graphical start-up from the library in `image`; 1 after a message on
// standard error that says what failed when it cannot be loaded.
int run_graphical_from_library(std::span<const std::byte> image, GuiStart start);

}  // namespace wevi_zivara_app_lib::startup::loader
