// Screen layout changes made through RandR on an X connection the host keeps open. A
// framebuffer-only X server (Xvfb) offers its outputs no mode list and no free virtual output,
// and it drops the modes and monitors a client made as soon as that client disconnects, so
// neither a resolution nor a virtual display made by a short-lived xrandr run would last. Made
// on this connection they last while the host runs, and the server undoes them when it ends.
//
// Every call may block on the X server; all are serialised by one lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_host/host_env.hpp"
#include "proto/target/display_size.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

class X11Display;

// A monitor this host added: a named screen area without an output of its own.
struct RandrMonitor {
  std::string name;  // "VIRTUAL-WEVI-<n>"
  std::int32_t x = 0;
  std::int32_t y = 0;
  wevi_proto::DisplaySize size;
};

// Why a monitor was not added: the server offers no RandR monitors (or no connection to it), the
// screen cannot grow that far, or the server refused.
struct RandrRefusal {
  enum class Kind { NoMonitors, NoRoom, Refused } kind;
  std::string text;
};

class RandrScreen {
 public:
  explicit RandrScreen(const HostEnv& env);
  ~RandrScreen();
  RandrScreen(const RandrScreen&) = delete;
  RandrScreen& operator=(const RandrScreen&) = delete;

  // The largest screen the server allows when `connector` is an output of a framebuffer-only
  // server (one of its modes has no pixel clock), which takes any size up to it; nothing for a
  // real output, an unknown one, or without RandR.
  std::optional<wevi_proto::DisplaySize> framebuffer_output_limit(std::string_view connector);

  // Gives that output a mode of exactly this size and fits the screen around the outputs and
  // monitors; the size must fit the server's screen limits.
  std::expected<void, std::string> set_output_size(std::string_view connector, wevi_proto::DisplaySize size);

  // Grows the screen to the right by `size` and names that area a monitor of its own. Needs
  // RandR 1.5 and a screen that may grow that far.
  std::expected<RandrMonitor, RandrRefusal> add_monitor(wevi_proto::DisplaySize size);
  // Deletes every monitor added here and shrinks the screen back around the outputs.
  void remove_monitors();
  std::vector<RandrMonitor> monitors();

 private:
  // The connection, opened on first use and again after a lost server; null when none.
  X11Display* connection();

  HostEnv env_;
  std::mutex mutex_;
  std::unique_ptr<X11Display> display_;
  std::vector<RandrMonitor> monitors_;
  unsigned next_monitor_ = 1;
};

}  // namespace wevi_zivara_app_lib::desktop_host::platform
