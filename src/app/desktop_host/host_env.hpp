// What the desktop platform reads from the machine: the environment (also handed to every
// program it starts), the sysfs root, the uinput device paths and the clock. The process's own
// values come from `HostEnv::from_process`; tests build their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zivara/rt/clock.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {

struct HostEnv {
  std::vector<std::string> variables;  // "NAME=value", raw bytes; the children's environment too
  std::filesystem::path sysfs_root = "/sys";
  // Where the system message bus listens when DBUS_SYSTEM_BUS_ADDRESS is unset.
  std::filesystem::path system_bus_socket = "/run/dbus/system_bus_socket";
  std::vector<std::filesystem::path> uinput_devices = {"/dev/uinput", "/dev/input/uinput"};
  const wevi_zivara::rt::Clock* clock = &wevi_zivara::rt::system_clock();

  static HostEnv from_process();

  // The raw value of a variable, or nothing when unset.
  std::optional<std::string> raw(std::string_view name) const;
  // Sets (replaces) or, with nothing, removes a variable.
  void set(std::string_view name, std::optional<std::string_view> value);
};

// The value trimmed of Unicode white space when the variable is set, valid UTF-8 and not blank.
std::optional<std::string> non_empty_env(const HostEnv& env, std::string_view name);
bool has_x11_env(const HostEnv& env);
bool has_wayland_env(const HostEnv& env);
bool has_display_server(const HostEnv& env);  // DISPLAY or WAYLAND_DISPLAY
// XDG_SESSION_TYPE "wayland" (any case) decides; otherwise WAYLAND_DISPLAY without DISPLAY.
bool is_wayland_session(const HostEnv& env);

// The one program lookup of the platform, shared by `command_exists` and the command runner.
// A name with '/' is taken as that path; otherwise PATH is searched, skipping empty and
// relative entries (never the working directory). The result is an absolute path to a regular
// file we may execute, or nothing.
std::optional<std::filesystem::path> find_program(const HostEnv& env, std::string_view name);
bool command_exists(const HostEnv& env, std::string_view name);

}  // namespace wevi_zivara_app_lib::desktop_host::platform
