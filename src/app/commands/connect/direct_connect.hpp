// Connecting to a host by the address the user typed, and answering or
// abandoning the PIN prompt of a connect that waits for the host's decision.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "app/agent_host/views.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kSelfConnectionRefused = "不能远程连接本机自身（已自动拦截自连死循环）";

using HostViewResult = std::expected<ConnectedHostView, std::string>;

// Dials `format_host_port(addr, 17582)`, unless a registered client is
// connected at that very address (its view is returned, nothing else
// happens). The PIN (trimmed; blank is none) goes only into the connect's
// hello; with none given and `use_saved_pin`, the PIN saved with the
// address's bookmark goes instead (the window's saved-host card and its
// reconnect: the window never holds a saved PIN). While the host asks for a PIN or approval
// the notifier shows the prompt and this call waits. A host that is this
// device, or whose key differs from the one a bookmark saved (by address,
// else by host id), is disconnected and refused. Then: the session lease
// (PIN sealed), the back-off reset, the registry insert (a replaced client is
// disconnected), and with `remember` the bookmark (without a PIN once the
// host enrolled this controller). Failures: the client's connect text
// unchanged, the self-connection text, the key check's text. Every PIN copy
// is wiped before this returns. `trust_device` is the hello's
// "trust_this_device": true asks the host to trust this controller, unset asks nothing.
asio::awaitable<HostViewResult> connect_zivara_host(std::shared_ptr<ZivaraAppState> state, std::string addr,
                                                    std::optional<std::string> security_pin, bool remember,
                                                    std::optional<bool> trust_device = std::nullopt,
                                                    bool use_saved_pin = false);

// Stages the PIN for the connect's lease, then hands it to the waiting
// connect chosen by attempt id, else host id, else the only one, and waits
// at most 12 s for its answer; the texts of
// `wevi_zivara::client::submit_pending_connect_auth`. `trust_device` true
// asks the host to trust this controller, unset asks nothing.
asio::awaitable<std::expected<void, std::string>> submit_pending_connect_auth(std::shared_ptr<ZivaraAppState> state,
                                                                              std::optional<std::string> attempt_id,
                                                                              std::optional<std::string> host_id,
                                                                              std::string security_pin,
                                                                              std::optional<bool> trust_device);

}  // namespace wevi_zivara_app_lib::commands
