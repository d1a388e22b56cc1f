// Text between clipboards: this computer's desktop clipboard through its
// clipboard programs (a job on the blocking pool, each program bounded by the
// platform's limits), and a connected host's target clipboard (the client
// waits at most 5 s for the host). The text is passed on unchanged and never
// written to a log or an error text. The host's automatic clipboard is
// switched per session: while on, the host pushes text copied there, which
// the live metadata hands to the remote view.
#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "app/commands/session/session_env.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

asio::awaitable<std::expected<void, std::string>> write_local_clipboard_text(const SessionEnv& env, std::string text);
asio::awaitable<std::expected<std::string, std::string>> read_local_clipboard_text(const SessionEnv& env);
asio::awaitable<std::expected<void, std::string>> set_zivara_clipboard(ZivaraAppState& state, std::string host_id,
                                                                       std::string target_id, std::string text);
asio::awaitable<std::expected<std::string, std::string>> get_zivara_clipboard(ZivaraAppState& state,
                                                                              std::string host_id,
                                                                              std::string target_id);
// The switch of the host session's automatic clipboard (the host answers
// within the client's 5 s); the client keeps it for a replacement session.
asio::awaitable<std::expected<void, std::string>> set_zivara_auto_clipboard(ZivaraAppState& state, std::string host_id,
                                                                            bool enabled);

bool install_session_clipboard_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<const SessionEnv> env);

}  // namespace wevi_zivara_app_lib::commands
