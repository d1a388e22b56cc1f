// The replies the relay paths read, on arbitrary input (all of it comes from the cloud or
// from a relay the user named). The first byte picks the reader, the rest is the body.
// Reading never crashes; the text and buffered readers agree; a ticket always gives a
// controller URL with its role and token; a peers reply becomes one mesh node per peer of
// the key's scope, found again by its device id; a whoami body's key is trimmed lower case; a
// relay listing keeps only certificates of the reply, in its order, and none verifies under a
// key the input cannot sign with; an echo reply's nonce is the one a request of that nonce
// carries. A ticket's relay URL also goes through the address guard.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "proto/cloud/private_node.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"
#include "support/record_forms.hpp"
#include "zivara/cloud/agent/relay_admission.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/reply.hpp"
#include "zivara/cloud/relay/private_node_peers.hpp"
#include "zivara/cloud/relay/relay_session.hpp"
#include "zivara/cloud/relay/self_hosted_pubkey.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/preflight/edge_echo.hpp"
#include "zivara/ws/relay.hpp"

namespace fuzz_relay_replies {

namespace {

using namespace wevi_proto::cloud;
using namespace wevi_zivara::cloud;
using wevi_fuzz::check;

HttpResponse ok(std::string_view body) {
  HttpResponse r;
  r.status = 200;
  r.body = std::string(body);
  return r;
}

void ticket(std::string_view body) {
  const auto read = wevi_fuzz::reads_alike<RelaySessionTicket>(body);
  auto decoded = decode_body<RelaySessionTicket>(ok(body), "invalid relay session ticket: ");
  check(decoded.has_value() == read.has_value());
  if (!decoded) return;
  const std::string url = decoded->controller_ws_url();
  check(url.starts_with(decoded->relay_ws_url));
  check(url.ends_with("role=controller&token=" + decoded->controller_token.value));
  // The address guard and the relay bookkeeping read every relay URL a ticket names.
  (void)is_ssrf_internal_ws_target(url, false);
  (void)wevi_zivara::ws::extract_relay_base_session_and_role(url);
}

// A key made at start: no input can carry its signature.
const std::string& unknown_authority_key() {
  static const std::string key = wevi_zivara::e2ee::Ed25519Keypair::generate()->public_key_hex();
  return key;
}

void peers(std::string_view body) {
  const auto read = wevi_fuzz::reads_alike<SelfHostedPeersResponse>(body);
  auto decoded = decode_body<SelfHostedPeersResponse>(ok(body), "invalid self-hosted peers payload: ");
  check(decoded.has_value() == read.has_value());
  if (!decoded) return;
  const std::string scope = private_node_scope_id(std::string_view("fuzz-key-1"));
  std::vector<MeshNodeSummary> nodes;
  for (const SelfHostedPeerSummary& p : decoded->peers) {
    nodes.push_back(private_peer_as_mesh_node(p, scope));
    check(nodes.back().device_id == p.device_id && nodes.back().user_id == scope && !nodes.back().public_key_hex);
  }
  for (const MeshNodeSummary& n : nodes) {
    const MeshNodeSummary* found = find_private_peer(nodes, n.device_id);
    check(found != nullptr);
    check(found->device_id == n.device_id || derive_peer_code(found->device_id) == n.device_id);
  }
}

void whoami(std::string_view body) {
  auto key = read_reported_relay_key(body);
  if (!key) {
    check(!key.error().empty());
    return;
  }
  for (char c : *key) check(!(c >= 'A' && c <= 'Z'));
  if (!key->empty()) check(*key == wevi_proto::unicode::trim_white_space(*key));
}

void listing(std::string_view body) {
  const auto read = wevi_fuzz::reads_alike<RelayNodesBody>(body);
  auto decoded = decode_body<RelayNodesBody>(ok(body), "invalid official relay list: ");
  check(decoded.has_value() == read.has_value());
  if (!decoded) return;
  const auto kept = retain_verified_official_relay_certs(decoded->nodes, decoded->authority_pubkey_hex, 1);
  auto at = decoded->nodes.begin();
  for (const auto& c : kept) {
    at = std::find(at, decoded->nodes.end(), c);
    check(at != decoded->nodes.end());
    ++at;
  }
  for (const auto& cert : decoded->nodes)
    check(!cert.verify_with_authority_pubkey(unknown_authority_key(), cert.issued_at_ms).has_value());
}

void echo(std::string_view body) {
  const std::span<const std::uint8_t> d(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  if (const auto nonce = wevi_zivara::preflight::read_edge_echo_reply_nonce(d)) {
    check(d.size() >= 28 && d[0] == 'W' && d[1] == 'V' && d[2] == 0x0B);
    auto reply = wevi_zivara::preflight::build_edge_echo_request(*nonce);
    reply[2] = 0x0B;
    check(wevi_zivara::preflight::read_edge_echo_reply_nonce(reply) == nonce);
  }
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_relay_replies)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      ticket(body);
      break;
    case 1:
      peers(body);
      break;
    case 3:
      listing(body);
      break;
    case 4:
      echo(body);
      break;
    default:
      whoami(body);
      break;
  }
  return 0;
}

}  // namespace fuzz_relay_replies
