#pragma once
// The profile switch `enable_upnp_portmap` of the active network profile,
// which governs NAT-PMP, PCP and UPnP mapping and the readers alike.
//
// The program installs the profile's query once at start-up
// (`install_profile_portmap_switch`); until a query is installed the switch
// reads false, the built-in default, so mapping stays dormant. Tests install
// their own. The query is called without any lock of this module held.
#include <functional>

namespace wevi_zivara::portmap {

using PortMapSwitch = std::function<bool()>;

void install_portmap_switch(PortMapSwitch query);
bool portmap_enabled();

// Installs the query that reads `enable_upnp_portmap` of the active network
// profile at every call, so that a profile taken from disk or the cloud
// counts from the next refresh on.
void install_profile_portmap_switch();

}  // namespace wevi_zivara::portmap
