#pragma once
// The cloud's listing of its official relay nodes: GET "/v1/mesh/relay/nodes"
// with the account's bearer token, through the resilient sender.
//
// The certificates are checked against the authority key already trusted
// (the pinned cloud key, else the key held with the cached listing); the
// reply's key is used only when none is held, and never replaces one. The
// certificates that pass (validity window, then signature) are kept in the
// reply's order and, when any pass, replace the official relay certificate
// cache entry of the client's base; the others are handed back apart, never
// cached. The reply is read as `RelayNodesBody`.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/cloud/relay_cert.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/relay_certs.hpp"

namespace wevi_zivara::cloud {

struct OfficialRelayListing {
  std::string authority_pubkey_hex;          // as the reply stated it
  std::vector<OfficialRelayNodeCert> nodes;  // those that verified, in the reply's order
  // The others, as the reply gave them: a controller handed a ticket for one
  // of them can say why it refuses to dial it.
  std::vector<OfficialRelayNodeCert> refused;
};

// Where the certificates go and the key they are checked against; the
// process-wide ones by default.
struct RelayCertsEnv {
  OfficialRelayCertCache* certs = &official_relay_cert_cache();
  AuthorityKeyPin key_pin = AuthorityKeyPin::process();
  const rt::Clock* clock = &rt::system_clock();
};

// Errors: "list official relay nodes failed: <client error>",
// "list official relay nodes status <code> <reason>" (body not read),
// "invalid official relay list: <reader error>".
asio::awaitable<std::expected<OfficialRelayListing, std::string>> list_official_relay_nodes(const CloudClient& client,
                                                                                            std::string access_token,
                                                                                            RelayCertsEnv env = {});

}  // namespace wevi_zivara::cloud
