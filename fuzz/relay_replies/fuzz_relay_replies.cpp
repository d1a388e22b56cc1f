// What the relay paths read from the network, on arbitrary input: relay session tickets (and
// the controller URL and address guard a ticket goes through), official relay listings and
// their certificates, and self-hosted relay peer lists. The first byte picks the reader, the
// rest is the body. Reading never crashes; a ticket's controller URL is its relay URL with
// the controller's role and token; no certificate verifies under a key the input cannot sign
// with; a failed read keeps the call's prefix.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "proto/cloud/self_hosted_peers.hpp"
#include "support/fuzz_target.hpp"
#include "support/record_forms.hpp"
#include "zivara/cloud/agent/relay_admission.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/reply.hpp"
#include "zivara/e2ee/identity.hpp"
#include "zivara/ws/relay.hpp"

namespace fuzz_relay_replies {

namespace {

using namespace wevi_proto::cloud;
using namespace wevi_zivara::cloud;
using wevi_fuzz::check;

template <class T>
std::optional<T> read(std::string_view body, std::string_view prefix) {
  HttpResponse r;
  r.status = 200;
  r.body = std::string(body);
  auto v = decode_body<T>(r, prefix);
  if (!v) {
    check(v.error().starts_with(prefix) && v.error().size() > prefix.size());
    return std::nullopt;
  }
  return std::move(*v);
}

void ticket(std::string_view body) {
  const auto t = read<RelaySessionTicket>(body, "invalid relay session ticket: ");
  if (!t) return;
  const std::string url = t->controller_ws_url();
  check(url.starts_with(t->relay_ws_url));
  const std::string tail = "role=controller&token=" + t->controller_token.value;
  check(url.size() == t->relay_ws_url.size() + 1 + tail.size() && url.ends_with(tail));
  check(url[t->relay_ws_url.size()] == (t->relay_ws_url.find('?') == std::string::npos ? '?' : '&'));
  (void)is_ssrf_internal_ws_target(url, false);
  (void)wevi_zivara::ws::extract_relay_base_session_and_role(url);
}

// A key made at start: no input can carry its signature.
const std::string& authority_key() {
  static const std::string key = wevi_zivara::e2ee::Ed25519Keypair::generate()->public_key_hex();
  return key;
}

void listing(std::string_view body) {
  const auto l = read<RelayNodesBody>(body, "invalid official relay list: ");
  if (!l) return;
  for (const auto& cert : l->nodes) {
    (void)cert.canonical_payload();
    check(!cert.verify_with_authority_pubkey(authority_key(), cert.issued_at_ms).has_value());
    (void)cert.verify_with_authority_pubkey(l->authority_pubkey_hex, cert.issued_at_ms);
  }
}

void peers(std::string_view body) { (void)read<SelfHostedPeersResponse>(body, "invalid self-hosted peers: "); }

}  // namespace

WEVI_FUZZ_TARGET(fuzz_relay_replies)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      ticket(body);
      break;
    case 1:
      listing(body);
      break;
    case 2:
      peers(body);
      break;
  }
  return 0;
}

}  // namespace fuzz_relay_replies
