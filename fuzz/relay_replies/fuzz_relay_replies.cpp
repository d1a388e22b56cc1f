// The replies the relay paths read, on arbitrary input (all of it comes from the cloud or
// from a relay the user named). The first byte picks the reader, the rest is the body.
// Reading never crashes; the text and buffered readers agree; a ticket always gives a
// controller URL with its role and token; a peers reply becomes one mesh node per peer of
// the key's scope, found again by its device id; a whoami body's key is trimmed lower case;
// no official relay certificate verifies under a key the input cannot sign with.
#include <cstdint>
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

void listing(std::string_view body) {
  auto decoded = decode_body<RelayNodesBody>(ok(body), "invalid official relay list: ");
  if (!decoded) return;
  for (const auto& cert : decoded->nodes) {
    check(!cert.verify_with_authority_pubkey(unknown_authority_key(), cert.issued_at_ms).has_value());
    (void)cert.verify_with_authority_pubkey(decoded->authority_pubkey_hex, cert.issued_at_ms);
  }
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

}  // namespace

WEVI_FUZZ_TARGET(fuzz_relay_replies)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      ticket(body);
      break;
    case 1:
      peers(body);
      break;
    case 2:
      whoami(body);
      break;
    default:
      listing(body);
      break;
  }
  return 0;
}

}  // namespace fuzz_relay_replies
