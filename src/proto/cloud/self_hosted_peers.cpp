#include "proto/cloud/self_hosted_peers.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;
using Texts = std::vector<std::string>;

WEVI_JSON_RECORD_IMPL(SelfHostedPeerSummary, "SelfHostedPeerSummary", Positional::YesFieldIndex,
                      required("device_id", &SelfHostedPeerSummary::device_id),
                      required("peer_code", &SelfHostedPeerSummary::peer_code),
                      required("display_name", &SelfHostedPeerSummary::display_name),
                      required("os_platform", &SelfHostedPeerSummary::os_platform),
                      required("node_kind", &SelfHostedPeerSummary::node_kind),
                      defaulted("apk_flavor", &SelfHostedPeerSummary::apk_flavor, std::nullopt, Emit::OmitIfAbsent),
                      required("online", &SelfHostedPeerSummary::online),
                      required("wrp_port", &SelfHostedPeerSummary::wrp_port),
                      defaulted("lan_addrs", &SelfHostedPeerSummary::lan_addrs, Texts{}),
                      defaulted("wan_addrs", &SelfHostedPeerSummary::wan_addrs, Texts{}),
                      required("requires_pin", &SelfHostedPeerSummary::requires_pin),
                      defaulted("targets", &SelfHostedPeerSummary::targets, std::vector<ZivaraTargetSummary>{}),
                      required("last_seen_ms", &SelfHostedPeerSummary::last_seen_ms))

WEVI_JSON_RECORD_IMPL(SelfHostedPeersResponse, "SelfHostedPeersResponse", Positional::YesFieldIndex,
                      required("peers", &SelfHostedPeersResponse::peers))

}  // namespace wevi_proto::cloud
