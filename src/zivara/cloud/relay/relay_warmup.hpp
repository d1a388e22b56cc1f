#pragma once
// Keeping the relay measurements warm without making a connect wait.
//
// - `peek_or_warm_official_relay_rtts`: the round-trip table when it is for
//   the client's base and younger than 180 s; otherwise an empty list at
//   once, and a background measurement ("wevi-relay-rtt-warm") of that base
//   unless one is already running for it.
// - `warmup_nearest_official_relay_nodes`: the nearest of some nodes (HTTP
//   probes, at most 500 ms from the start), recorded for the normalised base
//   unless a record for it is younger than 90 s; an empty node list only
//   marks the base. One runs per base at a time: a second one for a base
//   whose warm-up is still running ends at once.
// - `cache_standby_official_relay_candidates`: that warm-up in the background
//   ("wevi-standby-relay-warm") for a relay session ticket's standby nodes,
//   those whose certificate verifies under the trusted authority key (none
//   without a key); a list left empty starts nothing.
//
// Background jobs run as tasks of the caller's runtime, or on threads of
// those names outside one.
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "zivara/cloud/relay/relay_measure_env.hpp"

namespace wevi_zivara::cloud {

std::vector<RelayNodeRttProbe> peek_or_warm_official_relay_rtts(const CloudClient& client,
                                                                std::string_view access_token,
                                                                RelayMeasureEnv env = {});

asio::awaitable<void> warmup_nearest_official_relay_nodes(std::string base, std::vector<OfficialRelayNodeCert> nodes,
                                                          RelayMeasureEnv env = {});

void cache_standby_official_relay_candidates(std::string_view base, std::vector<OfficialRelayNodeCert> nodes,
                                             RelayMeasureEnv env = {});

}  // namespace wevi_zivara::cloud
