#pragma once
// The self-hosted step of the relay stage: reach the target host through the
// user's own relay. The relay's pinned public key is checked first; then the
// room is a fresh session that the host is asked to join over the signaling
// channel (signed in), or else the host's peer-code room; the controller
// joins it with the relay's access key.
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "proto/cloud/self_hosted_relay.hpp"
#include "zivara/client/connect.hpp"
#include "zivara/cloud/relay/self_hosted_pubkey.hpp"

namespace wevi_zivara::cloud {

// A signed-in cloud session: its base address and access token.
struct RelayCloudSession {
  std::string base_url;
  std::string access_token;
};

struct SelfHostedRelayAttempt {
  std::string controller_device_id;
  std::optional<std::string> controller_device_name;
  std::optional<std::string> controller_os;
  std::string target_device_id;
  wevi_proto::cloud::SelfHostedRelayNode relay;
  std::optional<RelayCloudSession> cloud;
  std::optional<std::string> scope_id;
  std::optional<std::string> security_pin;
  bool trust_this_device = false;  // the hello asks the host to trust this controller from now on
};

// One pass, no retries: the access key (validate_self_hosted_access_key),
// the pinned key check (self_hosted_pubkey.hpp), the room, the bridge
// (signed in only; its outcome ignored), one relay connect probe on
// "{room}?role=controller&token={encoded key}" with path kind
// SelfHostedRelay. Signed in, the room is "/v1/relay/" and a fresh
// version-4 UUID, and the scope is the given one (or none); otherwise the
// room is the target's peer code, and the scope is the given one or the
// key's private-node scope id. The probe stage, or the first failure's text.
asio::awaitable<std::expected<client::WrpProbeStage, std::string>> connect_via_self_hosted_relay(
    SelfHostedRelayAttempt attempt, PubkeyCheckEnv pubkey_env = PubkeyCheckEnv::process(),
    client::ConnectContext ctx = {});

}  // namespace wevi_zivara::cloud
