#include "zivara/cloud/agent/transport_reset.hpp"

#include "zivara/cloud/agent/punch_limits.hpp"
#include "zivara/cloud/agent/relay_measure_hooks.hpp"
#include "zivara/cloud/agent/signal_broker.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/client/relay_certs.hpp"
#include "zivara/portmap/snapshot.hpp"
#include "zivara/preflight/preflight.hpp"

namespace wevi_zivara::cloud {

void reset_network_transports() {
  // The direct preference, the shared and direct clients and the public address cache, in that order.
  reset_cloud_transports();
  // The relay round-trip table and the nearest-relay entries, when the relay measurement is linked in.
  clear_relay_measurements_hook();
  clear_active_signal_brokers();
  official_relay_cert_cache().clear();
  punch_hole_cooldown().clear();
  portmap::invalidate_portmap_cache();
  preflight::invalidate_udp_preflight_cache();
}

}  // namespace wevi_zivara::cloud
