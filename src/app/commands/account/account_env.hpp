// What the account commands need beyond the application state: the mesh
// agent's environment, the UI events, the main window brought forward and the
// port the host listens on when a sign-in starts hosting. The graphical
// start-up fills the UI parts over the shell; tests record them. An empty
// function is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "app/hosting/hosting.hpp"
#include "zivara/cloud/agent/agent_config.hpp"

namespace wevi_zivara_app_lib::commands {

struct AccountEnv {
  wevi_zivara::cloud::MeshAgentEnv mesh;
  // An event with its JSON payload to every window, from any thread.
  std::function<void(std::string_view event, const std::string& payload_json)> emit;
  // The main window un-minimised, shown and focused, from any thread.
  std::function<void()> focus_main_window;
  // Where a sign-in starts the LAN listener (any free port when it is taken).
  std::uint16_t host_listen_port = kHostListenPort;
};

}  // namespace wevi_zivara_app_lib::commands
