#pragma once
// The directory of a private node (a self-hosted relay run as the user's
// private cloud): GET "/v1/self-hosted/peers" on the node's HTTP form, its
// devices turned into mesh node records under the key's private scope id,
// and the reply kept in the private peers cache for the connects that follow.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/cloud/mesh_node.hpp"
#include "proto/cloud/self_hosted_peers.hpp"
#include "zivara/cloud/client/http.hpp"
#include "zivara/cloud/relay/private_peers_cache.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::cloud::MeshNodeSummary;

inline constexpr std::chrono::seconds kPrivatePeersTimeout{5};

namespace relay_text {
inline constexpr std::string_view kWrongPrivateNodeKey = "自建私有节点密钥错误（Access Key 不匹配）";
inline constexpr std::string_view kPeerNotInDirectory = "peer not in directory";
}  // namespace relay_text

// One peer as a mesh node of the scope: its fields as listed, `user_id` the
// scope id, no public key (the listed peer code is not carried over).
MeshNodeSummary private_peer_as_mesh_node(const SelfHostedPeerSummary& peer, const std::string& scope_id);

// The first node whose derived peer code, or else whose device id, equals
// `wanted` exactly; none when there is no such node.
const MeshNodeSummary* find_private_peer(const std::vector<MeshNodeSummary>& nodes, std::string_view wanted);

struct PrivatePeersEnv {
  std::optional<HttpClient> http;  // none: the direct client when PREFER_DIRECT_HTTP is set, else the shared one
  PrivatePeersCache* cache;
  static PrivatePeersEnv process();
};

// The key is checked first (no request for a refused one); then one GET
// within 5 s, the trimmed key percent-encoded in "token=" and plain in
// "x-wevi-relay-key", on one client with no second attempt. A success
// stores the listed peers in the cache. Errors: the key check's text,
// "private node peer list failed: <transport error>",
// relay_text::kWrongPrivateNodeKey (status 401), the failed reply's text of
// extract_err_message, "invalid self-hosted peers payload: <reader error>".
asio::awaitable<std::expected<std::vector<MeshNodeSummary>, std::string>> list_private_node_peers(
    std::string node_ws_url, std::optional<std::string> access_key, PrivatePeersEnv env = PrivatePeersEnv::process());

}  // namespace wevi_zivara::cloud
