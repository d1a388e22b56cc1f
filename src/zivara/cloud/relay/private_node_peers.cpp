#include "zivara/cloud/relay/private_node_peers.hpp"

#include "proto/cloud/private_node.hpp"
#include "proto/url/percent.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/reply.hpp"

namespace wevi_zivara::cloud {

namespace proto = wevi_proto::cloud;

MeshNodeSummary private_peer_as_mesh_node(const SelfHostedPeerSummary& peer, const std::string& scope_id) {
  MeshNodeSummary n;
  n.device_id = peer.device_id;
  n.user_id = scope_id;
  n.display_name = peer.display_name;
  n.os_platform = peer.os_platform;
  n.node_kind = peer.node_kind;
  n.apk_flavor = peer.apk_flavor;
  n.online = peer.online;
  n.wrp_port = peer.wrp_port;
  n.lan_addrs = peer.lan_addrs;
  n.wan_addrs = peer.wan_addrs;
  n.requires_pin = peer.requires_pin;
  n.targets = peer.targets;
  n.last_seen_ms = peer.last_seen_ms;
  return n;
}

const MeshNodeSummary* find_private_peer(const std::vector<MeshNodeSummary>& nodes, std::string_view wanted) {
  for (const MeshNodeSummary& n : nodes)
    if (proto::derive_peer_code(n.device_id) == wanted || n.device_id == wanted) return &n;
  return nullptr;
}

PrivatePeersEnv PrivatePeersEnv::process() { return {std::nullopt, &private_peers_cache()}; }

asio::awaitable<std::expected<std::vector<MeshNodeSummary>, std::string>> list_private_node_peers(
    std::string node_ws_url, std::optional<std::string> access_key, PrivatePeersEnv env) {
  using Result = std::expected<std::vector<MeshNodeSummary>, std::string>;
  std::optional<std::string_view> key_in;
  if (access_key) key_in = *access_key;
  auto key = proto::validate_self_hosted_access_key(key_in);
  if (!key) co_return Result(std::unexpect, std::move(key.error()));

  const HttpClient http = env.http ? *env.http : preferred_http_client();
  HttpRequest request;
  request.url =
      proto::ws_to_http_base(node_ws_url) + "/v1/self-hosted/peers?token=" + wevi_proto::url::percent_encode(*key);
  request.timeout = kPrivatePeersTimeout;
  request.secret = true;  // the URL carries the key
  auto header = make_header("x-wevi-relay-key", *key, true);
  if (!header) co_return Result(std::unexpect, "private node peer list failed: " + header.error().message);
  request.headers.push_back(std::move(*header));
  // Made before it is awaited: g++ 12 destroys by-value arguments of a call inside a co_await twice.
  auto sending = http.send(std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return Result(std::unexpect, "private node peer list failed: " + reply.error().message);
  if (reply->status == 401) co_return Result(std::unexpect, std::string(relay_text::kWrongPrivateNodeKey));
  if (!reply->success()) co_return Result(std::unexpect, err_message(*reply));
  auto listed = decode_body<proto::SelfHostedPeersResponse>(*reply, "invalid self-hosted peers payload: ");
  if (!listed) co_return Result(std::unexpect, std::move(listed.error()));

  const std::string scope = proto::private_node_scope_id(*key);
  std::vector<MeshNodeSummary> nodes;
  nodes.reserve(listed->peers.size());
  for (const SelfHostedPeerSummary& p : listed->peers) nodes.push_back(private_peer_as_mesh_node(p, scope));
  env.cache->store(node_ws_url, key_in, listed->peers);
  co_return nodes;
}

}  // namespace wevi_zivara::cloud
