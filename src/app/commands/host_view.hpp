// The UI's record of one connected host, as every connect command and the
// connected-host list answer it.
#pragma once

#include <string>

#include "app/agent_host/views.hpp"
#include "zivara/client/client.hpp"

namespace wevi_zivara_app_lib::commands {

// "direct_p2p" unless the session runs through a relay: "self_hosted_relay"
// for a self-hosted one (relay kind 2), "official_relay" otherwise.
ConnectionTransportKind transport_kind_of(const wevi_zivara::client::ClientIdentity& identity);

// The client's host id, name and platform, `addr`, `connected`, its transport
// kind, round-trip time and cached targets.
ConnectedHostView connected_host_view(const wevi_zivara::client::WrpZivaraClient& client, std::string addr,
                                      bool connected);

}  // namespace wevi_zivara_app_lib::commands
