// What the settings commands need beyond the application state: the mesh
// agent's environment, UI events, and the process's crash-dialog side (the
// report file named on the command line, whether this process shows only
// the crash dialog, starting a fresh copy of the application, ending this
// one). The graphical start-up fills them over the shell; tests record them.
// An empty function is skipped.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/hosting/hosting.hpp"
#include "app/ota_updater/core_patch.hpp"
#include "app/ota_updater/download.hpp"
#include "zivara/cloud/agent/agent_config.hpp"

namespace wevi_zivara_app_lib::desktop_host::platform {
class LinuxDesktop;
}

namespace wevi_zivara_app_lib::commands {

// What the update commands take besides the state; the defaults are the
// program's, tests point them at their own cloud, key and executable.
struct UpdateEnv {
  // The maker's cloud bases (public API first, then control API and cloud
  // web); empty: the built-in ones.
  std::vector<std::string> official_bases;
  // The key update records must be signed with instead of the build's
  // (only tests give one; the start-up never does).
  std::optional<std::string> authority_key_override;
  // The downloads' time limits (their loopback rule follows the base).
  ota_updater::OtaDownloadSettings download;
  // The executable a core patch replaces and how it restarts.
  ota_updater::CorePatchOptions core_patch;
};

struct SettingsEnv {
  wevi_zivara::cloud::MeshAgentEnv mesh;
  // Where starting hosting opens the LAN listener (any free port when it is taken).
  std::uint16_t host_listen_port = kHostListenPort;
  // An event with its JSON payload to every window, from any thread.
  std::function<void(std::string_view event, const std::string& payload_json)> emit;
  // The report file named after "--crash-dialog", when there is one.
  std::function<std::optional<std::filesystem::path>()> explicit_crash_file;
  // True in the crash-dialog process mode.
  std::function<bool()> crash_dialog_only;
  // Starts a fresh copy of the application (not awaited; failures silent).
  std::function<void()> relaunch;
  // Lets the application really exit, then asks it to with this code.
  std::function<void(int code)> exit_app;
  // The desktop whose permissions the platform commands report; null: the process's.
  desktop_host::platform::LinuxDesktop* desktop = nullptr;
  // Where the anonymous crash reports go (the built-in public API base when empty).
  std::string crash_intake_base;
  // The update commands' cloud, key and executable.
  UpdateEnv update;
};

}  // namespace wevi_zivara_app_lib::commands
