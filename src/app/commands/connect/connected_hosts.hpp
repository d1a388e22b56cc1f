#pragma once
// The client registry as the UI sees it: the sweep that lets go of sessions
// their host kicked or whose transport dropped (with the events that tell
// the UI), the list of connected hosts, and the user's disconnect.
//
// All run on the UI thread and only take short locks; none waits for the
// network (`disconnect` only signals the session's tasks). Lock order when
// two are held: the registry, then the silent-upgrade back-off map.
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_host/views.hpp"
#include "app/commands/connect/host_ui.hpp"
#include "app/state/app_state.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::string_view kHostDroppedEvent = "zivara-host-transport-dropped";
inline constexpr std::string_view kHostKickedEvent = "zivara-host-kicked-by-peer";
inline constexpr std::string_view kHostDisconnectedEvent = "zivara-host-manually-disconnected";
// The reason of a kick whose host gave none.
inline constexpr std::string_view kDefaultKickReason = "kicked_by_host_user: 被控端用户已主动断开本次远程连接";
inline constexpr std::string_view kDevicesSection = "devices";

// One walk of the registry takes out every kicked client (with its reason)
// and every other client whose session ended; each is then disconnected
// (its forwards and tasks stopped). Afterwards, in walk order: each dropped
// host's back-off is cleared and "zivara-host-transport-dropped" sent (it
// keeps its lease, MCP binding and windows); then each kicked host's
// back-off, lease and MCP binding are forgotten, its windows closed, the
// main window shown on its device list and "zivara-host-kicked-by-peer"
// sent. A poisoned registry finds nothing. Never fails.
void evict_kicked_zivara_hosts(ZivaraAppState& state, const HostUiHooks& ui);

// The sweep, then (under the registry lock) every client that ended since is
// let go too, back-off entries of hosts no longer registered are dropped,
// and one view per client is made, sorted by host name bytes (stable).
// Empty when the registry's lock is poisoned.
std::vector<ConnectedHostView> list_connected_hosts(ZivaraAppState& state, const HostUiHooks& ui);

// For the host id exactly as given: its stream bindings, back-off, lease and
// MCP binding forgotten; its client taken out and disconnected; the pointer
// lock released; its remote windows closed; then
// "zivara-host-manually-disconnected" {"host_id"}, also for an unknown id.
void disconnect_zivara_host(std::string_view host_id, ZivaraAppState& state, const HostUiHooks& ui);

}  // namespace wevi_zivara_app_lib::commands
