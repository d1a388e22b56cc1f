#include "zivara/cloud/relay/relay_listing.hpp"

#include <algorithm>
#include <utility>

#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/reply.hpp"

namespace wevi_zivara::cloud {

asio::awaitable<std::expected<OfficialRelayListing, std::string>> list_official_relay_nodes(const CloudClient& client,
                                                                                            std::string access_token,
                                                                                            RelayCertsEnv env) {
  const std::string url = client.base_url() + "/v1/mesh/relay/nodes";
  auto reply = co_await send_resilient_or(
      client, [&](const HttpClient&) { return cloud_request("GET", url, access_token); },
      "list official relay nodes failed: ");
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!reply->success())
    co_return std::unexpected("list official relay nodes status " + describe_status(reply->status));
  auto body = decode_body<RelayNodesBody>(*reply, "invalid official relay list: ");
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::vector<OfficialRelayNodeCert> listed = body->nodes;
  // With no key held, a blank key in the reply vouches for nothing.
  if (!trusted_relay_authority_key(*env.certs, env.key_pin) &&
      wevi_proto::unicode::trim_white_space(body->authority_pubkey_hex).empty())
    body->nodes.clear();
  auto kept = cache_official_relay_certs(client.base_url(), body->authority_pubkey_hex, std::move(body->nodes),
                                         *env.certs, env.key_pin, *env.clock);
  std::erase_if(listed, [&kept](const OfficialRelayNodeCert& c) { return std::ranges::find(kept, c) != kept.end(); });
  co_return OfficialRelayListing{std::move(body->authority_pubkey_hex), std::move(kept), std::move(listed)};
}

}  // namespace wevi_zivara::cloud
