#include "zivara/portmap/switch.hpp"

#include <mutex>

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

}  // namespace wevi_zivara::portmap
