// wevi-remote: the one executable of Wevi Zivara and its five process modes.
#include "app/startup/loader/gui_library.hpp"
#include "app/startup/process.hpp"
#include "cli/entry/entry.hpp"
#include "proto/policy/runtime_version.hpp"
#include "zivara/ifaces/classify.hpp"
#include "zivara/portmap/switch.hpp"
#include "zivara/rt/allocator.hpp"
#include "zivara/udp_stream/client.hpp"

// The window library's bytes, embedded by the build (app/startup/loader/gui_image.S).
extern "C" const std::byte wevi_gui_library_image[];
extern "C" const std::byte wevi_gui_library_image_end[];

int main(int argc, char** argv) {
  wevi_zivara::rt::keep_freed_memory_for_reuse();
  // Before anything else: every version shown or sent goes through the registry.
  wevi_proto::policy::register_native_build_version(wevi_proto::policy::kNativeBuildVersion);
  // Outgoing connections bind to the interface that reaches their target (a
  // LAN address through its physical interface, not a VPN's default route).
  wevi_zivara::ifaces::install_system_interface_queries();
  // A host's "udp://" address (a hole-punched path) carries the session over
  // the reliable UDP stream; without it such a connect fails at once.
  wevi_zivara::udp_stream::install_udp_stream_connector();
  // Router port mapping follows the active network profile (from disk or the
  // cloud); without this switch it never runs.
  wevi_zivara::portmap::install_profile_portmap_switch();
  // The window's start-up comes from the window library, loaded only in that
  // mode: the other modes never map GTK or WebKit nor read the library.
  namespace su = wevi_zivara_app_lib::startup;
  return su::run_process_modes(
      argc, argv, [argc, argv] { return wevi_cli::entry::run_from_env(argc, argv); }, su::program_process_services(),
      [](su::GuiStart start) {
        const std::span image(wevi_gui_library_image, wevi_gui_library_image_end);
        return su::loader::run_graphical_from_library(image, std::move(start));
      });
}
