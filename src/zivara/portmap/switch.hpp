#pragma once
// The profile switch `enable_upnp_portmap` of the active network profile,
// which governs NAT-PMP, PCP and UPnP mapping and the readers alike.
//
// The network profile code installs the real query once; until then the
// switch reads false, the built-in default, so mapping stays dormant. The
// query is called without any lock of this module held.
#include <functional>

namespace wevi_zivara::portmap {

using PortMapSwitch = std::function<bool()>;

void install_portmap_switch(PortMapSwitch query);
bool portmap_enabled();

}  // namespace wevi_zivara::portmap
