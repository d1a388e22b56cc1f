// How windows close and how the process ends: the main window waits in the
// tray when close-to-tray is on (and a tray exists); otherwise, while hosting
// is on or a controller is connected, its page asks first; the host-guard banner
// only hides, remote windows are tidied up, the crash dialog's end ends the
// process; the exit clean-up (pointer lock, clean-exit mark, blackout,
// display resolutions) runs once on every way out.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

#include "app/shell/shell.hpp"
#include "app/startup/process_services.hpp"
#include "app/windows/app_handle.hpp"

namespace wevi_zivara_app_lib::startup {

inline constexpr std::string_view kBannerLabel = "host-guard-banner";
inline constexpr std::string_view kCrashDialogLabel = "crash-dialog";

// The desktop's parts of the exit, replaceable by tests.
struct ExitActions {
  std::function<void()> release_pointer;
  std::function<void()> lift_blackout;
  std::function<void()> restore_resolutions;
  static ExitActions process();
};

class FrameEvents {
 public:
  // `quit` ends the shell's run loop.
  FrameEvents(windows::AppHandle& handle, ProcessServices& services, ExitActions actions, std::function<void()> quit);

  // Installs the handlers into the shell.
  void attach();

  // The user asked to close the window: true lets it close.
  bool on_close_requested(std::string_view label);
  void on_destroyed(std::string_view label);

  // The shell's exit: with a code (an explicit exit) or without one (no
  // window is left). True when the loop ends.
  bool request_exit(std::optional<int> code);
  // The last event before the process ends; its work runs once.
  void on_exit();
  int exit_code() const { return exit_code_; }
  // Tells the crash guard the end is orderly; once per process.
  void mark_clean_exit();

 private:
  windows::AppHandle& handle_;
  ProcessServices& services_;
  ExitActions actions_;
  std::function<void()> quit_;
  std::atomic<bool> exiting_{false};
  std::atomic<bool> exited_{false};
  std::atomic<bool> clean_marked_{false};
  int exit_code_ = 0;
};

}  // namespace wevi_zivara_app_lib::startup
