// One relay of the user's own list of self-hosted relays.
#pragma once

#include <optional>
#include <string>

#include "proto/account/secret_text.hpp"
#include "proto/json/decl.hpp"

namespace wevi_proto::cloud {

// JSON: keys in member order; `access_token` written as null when absent,
// `server_pubkey_hex` left out when absent; both read as absent when missing
// or null (and may be left off the end of the array form).
struct SelfHostedRelayNode {
  std::string id;      // "sh-" and 32 hex digits, made by the add command
  std::string name;    // display name
  std::string ws_url;  // as normalize_private_node_ws_url gives it
  // The relay's access key, sent in the "x-wevi-relay-key" header; hidden in
  // the debug form.
  std::optional<SecretText> access_token;
  std::optional<std::string> server_pubkey_hex;  // 64 lower-case hex digits (Ed25519)
  friend bool operator==(const SelfHostedRelayNode&, const SelfHostedRelayNode&) = default;
};
WEVI_JSON_RECORD(SelfHostedRelayNode);

// The indented form (two blanks per level, keys in member order); the
// compact form is json::write_text.
std::string write_self_hosted_relay_pretty(const SelfHostedRelayNode& node);

}  // namespace wevi_proto::cloud
