#include "proto/cloud/self_hosted_relay.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

WEVI_JSON_RECORD_IMPL(SelfHostedRelayNode, "SelfHostedRelayNode", Positional::YesFieldIndex,
                      required("id", &SelfHostedRelayNode::id), required("name", &SelfHostedRelayNode::name),
                      required("ws_url", &SelfHostedRelayNode::ws_url),
                      defaulted("access_token", &SelfHostedRelayNode::access_token, std::nullopt),
                      defaulted("server_pubkey_hex", &SelfHostedRelayNode::server_pubkey_hex, std::nullopt,
                                Emit::OmitIfAbsent))

std::string write_self_hosted_relay_pretty(const SelfHostedRelayNode& node) { return write_pretty_text(node); }

}  // namespace wevi_proto::cloud
