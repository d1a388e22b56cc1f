#include "app/commands/connect/lan_scan.hpp"

#include "app/commands/connect/cloud_lease.hpp"
#include "app/commands/connect/pipeline.hpp"
#include "proto/cloud_util/digest.hpp"
#include "proto/target/beacon.hpp"
#include "zivara/discovery/scan.hpp"
#include "zivara/net_profile/cache.hpp"

namespace wevi_zivara_app_lib::commands {

std::optional<std::string> own_account_hint(ZivaraAppState& state) {
  const auto user = state.account.read([](const AccountSessionView& a) -> std::optional<std::string> {
    if (a.lease) return a.lease->user_id;
    return std::nullopt;
  });
  if (user && *user) return wevi_proto::cloud::account_hint_for_user(**user);
  if (const auto scope = private_cloud_scope_id(state)) return wevi_proto::cloud::account_hint_for_user(*scope);
  return std::nullopt;
}

std::vector<wevi_zivara::discovery::DiscoveredPeer> visible_lan_peers(
    std::vector<wevi_zivara::discovery::DiscoveredPeer> answers, std::string_view own_device_id,
    const std::optional<std::string>& own_hint) {
  std::vector<wevi_zivara::discovery::DiscoveredPeer> kept;
  for (auto& peer : answers) {
    if (kept.size() == kMaxLanScanAnswers) break;
    if (wevi_proto::lan_beacon_visible(peer.beacon, own_device_id, own_hint)) kept.push_back(std::move(peer));
  }
  return kept;
}

asio::awaitable<std::vector<wevi_zivara::discovery::DiscoveredPeer>> scan_lan_hosts_inner(
    std::optional<std::uint64_t> timeout_ms, ZivaraAppState& state, wevi_zivara::discovery::LanDiscoveryNet net) {
  const auto hint = own_account_hint(state);
  auto scan = wevi_zivara::discovery::scan_lan_peers(timeout_ms.value_or(kDefaultLanScanMs),
                                                     wevi_zivara::discovery::kLanDiscoveryPort, std::move(net));
  auto answers = co_await std::move(scan);
  co_return visible_lan_peers(std::move(answers), state.device_id, hint);
}

asio::awaitable<std::expected<wevi_proto::policy::DynamicNetworkProfile, std::string>> sync_dynamic_network_profile(
    ZivaraAppState& state) {
  auto refresh = wevi_zivara::net_profile::refresh_network_profile_from_cloud(active_cloud_base_url(state));
  auto applied = co_await std::move(refresh);
  co_return applied;
}

}  // namespace wevi_zivara_app_lib::commands
