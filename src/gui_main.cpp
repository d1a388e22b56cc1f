// libwevi-remote-gui.so, the window library embedded in wevi-remote: its one entry,
// which the program's graphical start-up finds by name once it has loaded
// the library (app/startup/loader/gui_library.hpp).
#include <type_traits>
#include <utility>

#include "app/startup/frame.hpp"
#include "app/startup/loader/gui_library.hpp"

namespace su = wevi_zivara_app_lib::startup;

extern "C" int wevi_remote_gui_main(su::GuiStart* start) {
  static const su::FrameOptions options;  // the program's own: its crash guard, embedded UI and watcher
  su::run_graphical(std::move(*start), options);
}
static_assert(std::is_same_v<decltype(wevi_remote_gui_main), su::loader::GuiEntry>);
