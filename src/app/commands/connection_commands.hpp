// The connection and account command bodies the synchronous adapters call
// that need nothing beyond the state: the host trust reset, the self-hosted
// relays and the account view.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/agent_host/views.hpp"
#include "app/state/app_state.hpp"
#include "proto/cloud/self_hosted_relay.hpp"
#include "proto/json/decl.hpp"

namespace wevi_zivara_app_lib::commands {

// Forgets the trimmed host's pinned identity key, session lease and MCP host
// binding, and records "host_trust_reset" for the host in the security audit
// with the fingerprint of the key that was pinned ("-" for none). "host_id is
// required" for a blank id. The host's client and bookmark stay.
std::expected<void, std::string> reset_host_trust(std::string_view host_id, ZivaraAppState& state);

// Forgets the MCP gateway's binding of the host and its per-host state
// (skipped without an engine or when the engine's lock is poisoned).
void unmark_mcp_host_bound(ZivaraAppState& state, std::string_view host_id);

std::vector<wevi_proto::cloud::SelfHostedRelayNode> list_self_hosted_relays(const ZivaraAppState& state);

// Appends a relay ("sh-" + a random UUID's 32 hex digits) after checking, in
// this order, the address (normalised to a WebSocket URL), the access key
// (trimmed, at least 8 characters) and the server key (trimmed, lower-cased,
// 64 hex digits; blank counts as absent); a blank name becomes the address.
// Saves the list and marks the host backend's self-hosted path. The whole
// list, or the first rule's or the save's error text (nothing changed).
std::expected<std::vector<wevi_proto::cloud::SelfHostedRelayNode>, std::string> add_self_hosted_relay(
    std::string_view name, std::string_view ws_url, std::optional<std::string_view> access_token,
    std::optional<std::string_view> server_pubkey_hex, ZivaraAppState& state);
// Removes every relay with this id (an unknown one is no error), saves, and
// sets the backend's self-hosted flag from what remains and the private cloud.
std::expected<std::vector<wevi_proto::cloud::SelfHostedRelayNode>, std::string> remove_self_hosted_relay(
    std::string_view id, ZivaraAppState& state);

// What this build is, for the UI.
struct BuildFlavorInfo {
  std::string app_version;  // the display version
  std::string flavor = "full";
  std::string application_id;
  bool supports_controller_ui = true;
  bool supports_agent_target = true;
  std::string os_platform = "linux";
  bool is_community_build = false;
  friend bool operator==(const BuildFlavorInfo&, const BuildFlavorInfo&) = default;
};
WEVI_JSON_RECORD(BuildFlavorInfo);
// The full flavor's application identifier: the product's reverse-domain one and ".full".
inline constexpr std::string_view kApplicationId = "com.wevi.remote.full";
BuildFlavorInfo get_build_flavor_info();

}  // namespace wevi_zivara_app_lib::commands
