#pragma once
// The LAN scan command and the network tuning profile commands.
//
// The scan probes the local networks (scan_lan_peers) and answers the hosts
// that belong to this user: never this device itself; with an account hint
// on both sides only a host of the same owner; otherwise only a host that
// asks for a PIN. The hint is the account hint of the lease's user id, else
// of the private cloud's scope id.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "app/state/app_state.hpp"
#include "proto/policy/net_profile.hpp"
#include "zivara/discovery/lan_wire.hpp"
#include "zivara/discovery/peer.hpp"

namespace wevi_zivara_app_lib::commands {

inline constexpr std::uint64_t kDefaultLanScanMs = 600;
// At most this many hosts are answered (a bound against a flood of beacons).
inline constexpr std::size_t kMaxLanScanAnswers = 256;

// This device's owner hint: of the signed-in lease's `user_id` (a poisoned
// account lock reads as no lease), else of the private cloud's scope id when
// its access key (held, else loaded from its file) is not blank; else none.
std::optional<std::string> own_account_hint(ZivaraAppState& state);

// The answers this device may list, in their order, at most kMaxLanScanAnswers.
std::vector<wevi_zivara::discovery::DiscoveredPeer> visible_lan_peers(
    std::vector<wevi_zivara::discovery::DiscoveredPeer> answers, std::string_view own_device_id,
    const std::optional<std::string>& own_hint);

// `scan_lan_hosts`: the scan on the discovery port for `timeout_ms` (600
// when absent; the scan keeps its wait within 80..3000 ms), filtered. Never
// fails. Holds no lock while it waits.
asio::awaitable<std::vector<wevi_zivara::discovery::DiscoveredPeer>> scan_lan_hosts_inner(
    std::optional<std::uint64_t> timeout_ms, ZivaraAppState& state,
    wevi_zivara::discovery::LanDiscoveryNet net = wevi_zivara::discovery::LanDiscoveryNet::production());

// `sync_dynamic_network_profile`: the profile fetched from the account's
// cloud base (active_cloud_base_url), applied, cached and written to
// "dynamic_net_profile.json"; or the fetch's error text, the cached profile
// then unchanged.
asio::awaitable<std::expected<wevi_proto::policy::DynamicNetworkProfile, std::string>> sync_dynamic_network_profile(
    ZivaraAppState& state);

}  // namespace wevi_zivara_app_lib::commands
