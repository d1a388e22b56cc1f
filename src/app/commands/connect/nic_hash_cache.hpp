#pragma once
// The LAN fingerprint: a 64-bit value of this machine's LAN addresses that
// changes when the local network changes. The application keeps the value
// it found at start-up, the network reset compares a fresh one with it, and
// the live metadata reports it through the process-wide cache below, so
// that frequent readers compute it at most once per 1.5 s.
//
// The value is SipHash-1-3 with both keys zero over: the number of address
// texts (unsigned 64-bit little-endian), then each text in byte order
// followed by the byte 0xFF. 0 is reserved for "none computed" and becomes 1.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zivara/ifaces/os_source.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara_app_lib::commands::nic_hash_cache {

inline constexpr std::chrono::milliseconds kFreshFor{1500};

struct CachedHash {
  wevi_zivara::rt::MonoTime computed_at{};
  std::uint64_t hash = 0;  // 0: none computed
};
// The cache of the process. Held only to read or store the pair, never
// while a value is computed.
extern wevi_zivara::rt::Guarded<CachedHash> CACHE;

// SipHash-1-3 (one compression round per 8-byte block, three finalization
// rounds) with the keys k0 and k1.
std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0 = 0, std::uint64_t k1 = 0);

// 0 means "none computed": a hash of 0 becomes 1.
constexpr std::uint64_t never_zero(std::uint64_t hash) { return hash == 0 ? 1 : hash; }

// The fingerprint of these address texts, in any order; never 0.
std::uint64_t lan_fingerprint(std::vector<std::string> addrs);

// The fingerprint of `detect_local_lan_ips` with port 0, stored in the cache
// with the clock's time (a poisoned cache stores nothing). Never 0.
std::uint64_t compute_local_nic_hash_uncached(
    const wevi_zivara::ifaces::InterfaceSource& os = wevi_zivara::ifaces::InterfaceSource::system(),
    const wevi_zivara::rt::Clock& clock = wevi_zivara::rt::system_clock());

// The cached fingerprint while it is less than kFreshFor old (also when the
// clock reads earlier than its time), else a fresh one; a poisoned cache
// always gives a fresh one.
std::uint64_t cached_local_nic_hash(
    const wevi_zivara::ifaces::InterfaceSource& os = wevi_zivara::ifaces::InterfaceSource::system(),
    const wevi_zivara::rt::Clock& clock = wevi_zivara::rt::system_clock());

}  // namespace wevi_zivara_app_lib::commands::nic_hash_cache
