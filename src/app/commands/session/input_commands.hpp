// The two input commands that wait for the host: a key chord, and the
// release of everything held. The packet commands (pointer, wheel, keys,
// text, touch, gamepad, navigation, gestures) are synchronous adapters
// (app/commands/session_commands.hpp).
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "app/ipc/dispatcher.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

// The chord text goes to the host unchanged; the `detail` of its action_ok.
asio::awaitable<std::expected<std::string, std::string>> send_zivara_key_combo(ZivaraAppState& state,
                                                                               std::string host_id,
                                                                               std::string target_id,
                                                                               std::string combo);
// After the lookup, best effort: what the client marks as held, the
// release-all packet and the "release_all_modifiers" chord; nothing for a
// session that just ended.
asio::awaitable<std::expected<void, std::string>> release_zivara_modifiers(ZivaraAppState& state, std::string host_id,
                                                                           std::string target_id);

bool install_session_input_commands(ipc::Dispatcher& dispatcher);

}  // namespace wevi_zivara_app_lib::commands
