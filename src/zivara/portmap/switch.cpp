#include "zivara/portmap/switch.hpp"

#include <mutex>

#include "zivara/net_profile/cache.hpp"

namespace wevi_zivara::portmap {

namespace {
std::mutex g_mutex;
PortMapSwitch g_query;
}  // namespace

void install_portmap_switch(PortMapSwitch query) {
  std::lock_guard lock(g_mutex);
  g_query = std::move(query);
}

bool portmap_enabled() {
  PortMapSwitch q;
  {
    std::lock_guard lock(g_mutex);
    q = g_query;
  }
  return q ? q() : false;
}

void install_profile_portmap_switch() {
  install_portmap_switch([] { return net_profile::active_network_profile().enable_upnp_portmap; });
}

}  // namespace wevi_zivara::portmap
