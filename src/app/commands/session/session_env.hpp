// What the session commands take from the application besides the state:
// the runtime, the UI event sink, the shell's windows, this computer's desktop,
// the pool for blocking work and the connection commands' UI hooks. The start-up fills it; tests give their own.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "app/commands/connect/host_ui.hpp"
#include "app/desktop_host/desktop.hpp"
#include "app/state/app_state.hpp"
#include "app/state/window_streams.hpp"
#include "zivara/rt/blocking.hpp"

namespace wevi_zivara_app_lib::commands {

struct SessionEnv {
  // Where the loopback frame socket server runs when a command starts it.
  asio::any_io_executor runtime;
  // An event with its JSON payload to every window (none: nothing is sent).
  std::function<void(std::string_view event, const std::string& payload_json)> emit;
  // The shell's windows (none: the window steps of a command are skipped).
  std::shared_ptr<WindowControl> windows;
  // This computer's desktop (clipboard); none: the process's own.
  desktop_host::platform::LinuxDesktop* desktop = nullptr;
  // Blocking work (clipboard programs, files); none: the process's shared pool.
  wevi_zivara::rt::BlockingPool* blocking = nullptr;
  // The UI hooks of the connection commands' kicked-host sweep, which the live
  // metadata runs when it finds a session ended.
  HostUiHooks host_ui;

  desktop_host::platform::LinuxDesktop& local_desktop() const {
    return desktop ? *desktop : desktop_host::platform::process_desktop();
  }
  wevi_zivara::rt::BlockingPool& pool() const {
    return blocking ? *blocking : wevi_zivara::rt::default_blocking_pool();
  }
};

// Runs `work` where the windows live and resumes when it has run; at once
// without running it when there are no windows or the shell dropped it.
// `work` may refer to the caller's locals: it never runs after this returns.
asio::awaitable<void> on_windows(const SessionEnv& env, std::function<void(WindowControl&)> work);

}  // namespace wevi_zivara_app_lib::commands
