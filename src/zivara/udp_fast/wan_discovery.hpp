#pragma once
// The pure rules of WAN address discovery (the discovery itself is a
// multiplexer operation, see mux.hpp).
#include <chrono>
#include <string>
#include <vector>

#include <asio/ip/udp.hpp>

#include "zivara/rt/clock.hpp"

namespace wevi_zivara::udp_fast {

// "udp://a.b.c.d:port" texts of IPv4 mappings in order, each once; when the
// first two share the address and their ports differ by d (|d| <= 16), the
// ports p + d and p + 2d of the last mapping's port p follow (1024..65535).
std::vector<std::string> wan_addrs_from_mappings(const std::vector<asio::ip::udp::endpoint>& mappings);

// Age in whole seconds below 5 s for an empty list, else 2 s (live) or 20 s;
// a time in the future counts as fresh.
bool wan_cache_fresh(std::size_t cached_count, rt::MonoTime stored_at, rt::MonoTime now, bool live);

// The answer wait: 55 ms .. 250 ms.
std::chrono::milliseconds clamp_stun_wait(std::chrono::milliseconds t);

}  // namespace wevi_zivara::udp_fast
