// The graphical process's parts, shared by the start-up and the setup step.
#pragma once

#include <memory>

#include "app/desktop_tray/desktop.hpp"
#include "app/startup/events.hpp"
#include "app/startup/frame.hpp"
#include "app/startup/watcher.hpp"
#include "app/windows/app_handle.hpp"
#include "app/windows/main_window.hpp"
#include "zivara/rt/runtime.hpp"

namespace wevi_zivara_app_lib::startup {

struct Frame {
  Frame(shell::App& app, asio::any_io_executor runtime, const FrameOptions& options);

  const FrameOptions& options;
  windows::AppHandle handle;
  windows::ShellMainWindow main_window;
  windows::Scheduler schedule;
  std::unique_ptr<FrameEvents> events;
  std::unique_ptr<desktop_tray::Desktop> desktop;
  std::unique_ptr<Watcher> watcher;

  windows::MainWindowRecovery recovery() { return windows::MainWindowRecovery{main_window, schedule, {}}; }
};

// The setup step: the state, the services, the main window's visibility,
// the launch link and package files, the watcher; never fails.
void run_setup_step(Frame& frame, const GuiLaunchOptions& options);

}  // namespace wevi_zivara_app_lib::startup
