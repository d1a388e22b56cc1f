// The graphical application: the start-up before the shell exists (relaunch
// wait, DMABUF rule, single instance and the second instance's hand-off,
// process services), the shell with its handlers, the setup step that
// brings the application up (or, in crash-dialog mode, only the dialog),
// and the run loop until the process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/context/asset_table.hpp"
#include "app/startup/entry.hpp"
#include "app/startup/process_services.hpp"
#include "app/startup/watcher.hpp"
#include "app/windows/app_handle.hpp"

namespace wevi_zivara_app_lib::startup {

inline constexpr std::uint16_t kMcpHttpPort = 17581;
inline constexpr std::uint16_t kLanProbePort = 17582;
inline constexpr std::string_view kProductKey = "wevi-remote";

struct FrameOptions {
  ProcessServices* services = &program_process_services();
  // The UI the shell serves; none: the program's embedded one.
  const context::AssetTable* assets = nullptr;
  WatcherOps watcher = WatcherOps::process();
  // Called once the shell is built, before any window opens (a test program
  // lets WebDriver sessions drive it here); none in the program itself.
  std::function<void(shell::App&)> prepare_shell;
  // The cloud bases the update commands take as the maker's; empty: the
  // built-in ones (only a test program names its own test cloud).
  std::vector<std::string> update_bases;
  // The key update records are checked with instead of the build's (64 hex
  // digits); none in the program itself, a test program hands in the key it
  // made.
  std::optional<std::string> update_authority_key;
};

// Never returns: the process ends with the second instance's 0, the shell's
// exit code, 1 without a display, or 101 when the shell cannot be built.
[[noreturn]] void run_graphical(GuiStart start, const FrameOptions& options);

// The whole process (run_process_modes) with this graphical start-up linked
// in, as the test programs run it; the program itself loads the start-up from
// its window library instead (loader/).
int run_process(int argc, char** argv, const std::function<int()>& front_end, const FrameOptions& options);

}  // namespace wevi_zivara_app_lib::startup
