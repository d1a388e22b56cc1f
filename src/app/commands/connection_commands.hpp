// The connection and account command bodies the synchronous adapters call
// that need nothing beyond the state: the connected hosts, the self-hosted
// relays and the account view.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_host/views.hpp"
#include "app/state/app_state.hpp"
#include "proto/cloud/self_hosted_relay.hpp"

namespace wevi_zivara_app_lib::commands {

// One view per registered client, sorted by host name (bytes). Clients whose
// host kicked them or whose session ended are taken out first (and their
// back-off entries with them); empty when the registry's lock is poisoned.
std::vector<ConnectedHostView> list_connected_hosts(ZivaraAppState& state);

// Forgets the trimmed host's pinned identity key, session lease and MCP host
// binding, and records "host_trust_reset" in the security audit with the
// fingerprint of the key that was pinned ("-" for none). "host_id is
// required" for a blank id.
std::expected<void, std::string> reset_host_trust(std::string_view host_id, ZivaraAppState& state);

std::vector<wevi_proto::cloud::SelfHostedRelayNode> list_self_hosted_relays(const ZivaraAppState& state);

// A copy of the account (the signed-out default when its lock is poisoned)
// with the cloud link's state from the mesh agent: its link flag and last
// error while one runs, false and none otherwise.
AccountSessionView get_account_session(ZivaraAppState& state);

}  // namespace wevi_zivara_app_lib::commands
