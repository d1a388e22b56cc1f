// Display detection and the permission probe.
#include <fcntl.h>
#include <unistd.h>

#include "app/desktop_host/desktop.hpp"
#include "app/desktop_host/x11_lib.hpp"
#include "proto/diag/trace.hpp"
#include "proto/json/writer.hpp"

namespace wevi_zivara_app_lib::desktop_host {

std::string permission_status_json(const DesktopPermissionStatus& s) {
  std::string out;
  wevi_proto::json::Writer w(out);
  w.begin_object();
  w.key("supported");
  w.boolean(s.supported);
  w.key("platform");
  w.string(s.platform);
  w.key("screen_capture_granted");
  w.boolean(s.screen_capture_granted);
  w.key("input_control_granted");
  w.boolean(s.input_control_granted);
  w.key("is_elevated");
  w.boolean(s.is_elevated);
  w.key("firewall_ready");
  w.boolean(s.firewall_ready);
  w.end_object();
  return out;
}

namespace platform {

namespace {

struct X11Probe {
  bool usable = false;
  bool xtest = false;
};

X11Probe probe_x11(const HostEnv& env) {
  X11Probe probe;
  const X11Lib* lib = X11Lib::get();
  if (lib == nullptr) return probe;
  const auto display = open_x11_display(env);
  if (!display) return probe;
  probe.usable = display->alive();
  if (const XTestLib* xtest = XTestLib::get(); xtest != nullptr && probe.usable) {
    const auto [found, trapped] = with_error_trap(*lib, display->get(), [&](Display* d) {
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      return xtest->XTestQueryExtension(d, &event_base, &error_base, &major, &minor) != 0;
    });
    probe.xtest = found && !trapped && display->alive();
  }
  return probe;
}

bool uinput_openable(const HostEnv& env) {
  for (const auto& path : env.uinput_devices)
    if (const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
      ::close(fd);
      return true;
    }
  return false;
}

}  // namespace

LinuxDesktop::LinuxDesktop(HostEnv env) : env_(std::move(env)) {}

LinuxDesktop& process_desktop() {
  static LinuxDesktop* desktop = new LinuxDesktop(HostEnv::from_process());  // lives as long as the process
  return *desktop;
}

void LinuxDesktop::set_uinput_open_query(std::function<bool()> query) {
  std::lock_guard lock(uinput_query_mutex_);
  uinput_open_query_ = std::move(query);
}

bool LinuxDesktop::uinput_held_open() {
  std::lock_guard lock(uinput_query_mutex_);
  return uinput_open_query_ && uinput_open_query_();
}

DesktopPermissionStatus LinuxDesktop::permission_status() {
  DesktopPermissionStatus status;
  const bool x11_env = has_x11_env(env_);
  const bool wayland_env = has_wayland_env(env_);
  status.supported = x11_env || wayland_env;
  status.is_elevated = ::geteuid() == 0;
  if (!status.supported) {
    input_hint_logged_.store(false);
    return status;
  }
  const X11Probe x11 = x11_env ? probe_x11(env_) : X11Probe{};
  const bool grim = wayland_env && command_exists(env_, "grim");
  const bool cli_input =
      x11_env ? (command_exists(env_, "xdotool") || command_exists(env_, "ydotool")) : command_exists(env_, "ydotool");
  status.screen_capture_granted = x11.usable || grim;
  status.input_control_granted = x11.xtest || uinput_held_open() || uinput_openable(env_) || cli_input;
  if (status.input_control_granted) {
    input_hint_logged_.store(false);
  } else if (!input_hint_logged_.exchange(true)) {
    const std::string hint = build_linux_permission_hint(status.screen_capture_granted);
    wevi_proto::diag::trace_event(wevi_proto::diag::TraceLevel::Warn, kPlatformTarget,
                                  {{"message", "Linux desktop GUI input control unavailable"}, {"hint", hint}});
  }
  return status;
}

bool LinuxDesktop::request_permission(std::string_view kind) {
  const DesktopPermissionStatus s = permission_status();
  if (kind == "input" || kind == "accessibility") return s.input_control_granted;
  if (kind == "screen" || kind == "capture") return s.screen_capture_granted;
  return s.input_control_granted && s.screen_capture_granted;
}

std::string LinuxDesktop::build_linux_permission_hint(bool screen_capture_granted) const {
  const bool x11_env = has_x11_env(env_);
  if (!x11_env && !has_wayland_env(env_))
    return "Headless Linux environment detected (neither DISPLAY nor WAYLAND_DISPLAY is set); Zivara Terminal and "
           "File Transfer remain active";
  std::string items;
  if (!is_wayland_session(env_)) {
    if (!screen_capture_granted) items += "install libX11.so.6 (libx11-6); ";
    items +=
        "install libXtst.so.6 (libxtst6), grant /dev/uinput access (`sudo usermod -aG input $USER` and re-login), or "
        "install xdotool";
    return "X11 session missing permissions/tools: " + items + " (ensure XAUTHORITY / DISPLAY grants local X11 access)";
  }
  if (!screen_capture_granted)
    items += x11_env ? "install libX11.so.6 or grim (screen capture); " : "install grim (Wayland screen capture); ";
  items += "grant /dev/uinput access via `sudo usermod -aG input $USER` (then re-login) or install ydotool";
  return "Wayland session missing permissions/tools: " + items;
}

}  // namespace platform
}  // namespace wevi_zivara_app_lib::desktop_host
