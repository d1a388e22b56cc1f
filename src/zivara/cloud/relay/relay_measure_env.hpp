#pragma once
// What the relay measurements work with: the certificate cache and key pin,
// the clock that dates the stores (waits and round trips use real time), the
// HTTP client of the probes (direct, no proxy), the UDP preflight, the three
// stores and the cap on per-node probes running at once. Production values
// by default; tests hand in their own.
#include <cstddef>
#include <functional>

#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/relay/relay_listing.hpp"
#include "zivara/cloud/relay/relay_rtt_stores.hpp"
#include "zivara/preflight/preflight.hpp"

namespace wevi_zivara::cloud {

struct RelayMeasureEnv {
  RelayCertsEnv certs;
  std::function<HttpClient()> probe_http = direct_http_client;
  preflight::Preflight* preflight = &preflight::process_preflight();
  RelayRttTableCache* table = &relay_rtt_table_cache();
  NearestRelayCache* nearest = &nearest_relay_cache();
  NearestRelayEmptyCache* empty = &nearest_relay_empty_cache();
  // Per-node HTTP probes of one measurement running at once; the others wait.
  std::size_t max_parallel_probes = 16;

  const rt::Clock& clock() const { return *certs.clock; }
};

}  // namespace wevi_zivara::cloud
