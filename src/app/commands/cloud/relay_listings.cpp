#include "app/commands/cloud/relay_listings.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "app/commands/cloud/cloud_account.hpp"
#include "app/commands/connect/private_cloud.hpp"
#include "zivara/cloud/relay/relay_listing.hpp"
#include "zivara/cloud/relay/relay_warmup.hpp"

namespace wevi_zivara_app_lib::commands {

using wevi_proto::cloud::MeshNodeSummary;
using wevi_proto::cloud::OfficialRelayNodeCert;

asio::awaitable<std::expected<std::vector<OfficialRelayNodeCert>, std::string>> list_official_relay_nodes(
    const ZivaraAppState& state, const RelayListingsEnv& env) {
  const auto session = copy_account_cloud_session(state);
  if (!session || !session->complete()) co_return std::vector<OfficialRelayNodeCert>{};
  const auto client = wevi_zivara::cloud::CloudClient::create(*session->cloud_url);
  auto call = wevi_zivara::cloud::list_official_relay_nodes(client, *session->access_token, env.measure.certs);
  auto listing = co_await std::move(call);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  const auto runtime = co_await asio::this_coro::executor;
  auto warmup =
      wevi_zivara::cloud::warmup_nearest_official_relay_nodes(*session->cloud_url, listing->nodes, env.measure);
  asio::co_spawn(runtime, std::move(warmup), asio::detached);
  co_return std::move(listing->nodes);
}

asio::awaitable<std::expected<std::vector<MeshNodeSummary>, std::string>> list_private_cloud_peers(
    ZivaraAppState& state, const RelayListingsEnv& env) {
  const auto config = private_cloud_config(state);
  if (!config) co_return std::vector<MeshNodeSummary>{};
  auto call = wevi_zivara::cloud::list_private_node_peers(config->ws_url, config->access_token, env.private_peers);
  auto peers = co_await std::move(call);
  co_return peers;
}

}  // namespace wevi_zivara_app_lib::commands
