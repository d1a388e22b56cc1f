// The synchronous IPC adapters of the state's commands: each decodes its
// row's arguments (done by the dispatcher), takes the managed
// `ZivaraAppState`, calls its body on the calling (main) thread and answers
// the value as JSON, null, or the error text. Commands not installed here
// keep the dispatcher's "UNAVAILABLE" answer until their bodies exist.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "app/ipc/dispatcher.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

struct AdapterEnv {
  // Where the loopback frame socket server runs when a command starts it.
  asio::any_io_executor runtime;
  // The MCP gateway status answer, once the gateway host provides it; until
  // then the gateway switch answers null after switching.
  std::function<ipc::Answer(ZivaraAppState&)> gateway_status;
  // An event with its JSON payload to every window (none: nothing is sent).
  std::function<void(std::string_view event, const std::string& payload_json)> emit;
};

// Installs every adapter of this module; false when a name is no sync
// command of the table (a mismatch between the table and this module).
bool install_state_adapters(ipc::Dispatcher& dispatcher, AdapterEnv env);

}  // namespace wevi_zivara_app_lib::commands
