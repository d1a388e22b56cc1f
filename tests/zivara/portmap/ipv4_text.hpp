#pragma once
// IPv4 addresses the tests write as text.
#include "zivara/portmap/addr.hpp"

namespace wevi_zivara::portmap {

inline Ipv4 ip(const char* text) { return *ws::parse_ipv4(text); }

}  // namespace wevi_zivara::portmap
