#include "proto/cloud/mesh_node.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;
using Texts = std::vector<std::string>;

WEVI_JSON_RECORD_IMPL(MeshNodeSummary, "MeshNodeSummary", Positional::YesFieldIndex,
                      required("device_id", &MeshNodeSummary::device_id),
                      required("user_id", &MeshNodeSummary::user_id),
                      required("display_name", &MeshNodeSummary::display_name),
                      required("os_platform", &MeshNodeSummary::os_platform),
                      required("node_kind", &MeshNodeSummary::node_kind),
                      defaulted("apk_flavor", &MeshNodeSummary::apk_flavor, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("public_key_hex", &MeshNodeSummary::public_key_hex, std::nullopt, Emit::OmitIfAbsent),
                      required("online", &MeshNodeSummary::online), required("wrp_port", &MeshNodeSummary::wrp_port),
                      defaulted("lan_addrs", &MeshNodeSummary::lan_addrs, Texts{}),
                      defaulted("wan_addrs", &MeshNodeSummary::wan_addrs, Texts{}),
                      required("requires_pin", &MeshNodeSummary::requires_pin),
                      defaulted("targets", &MeshNodeSummary::targets, std::vector<ZivaraTargetSummary>{}),
                      required("last_seen_ms", &MeshNodeSummary::last_seen_ms))

std::string write_mesh_node_pretty(const MeshNodeSummary& node) { return write_pretty_text(node); }

std::string write_mesh_nodes_pretty(const std::vector<MeshNodeSummary>& nodes) { return write_pretty_text(nodes); }

}  // namespace wevi_proto::cloud
