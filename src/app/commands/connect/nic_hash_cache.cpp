#include "app/commands/connect/nic_hash_cache.hpp"

#include <algorithm>
#include <bit>

#include "zivara/ifaces/classify.hpp"

namespace wevi_zivara_app_lib::commands::nic_hash_cache {

wevi_zivara::rt::Guarded<CachedHash> CACHE{"nic hash cache"};

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= std::uint64_t{p[i]} << (8 * i);
  return m;
}

void append_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> data, std::uint64_t k0, std::uint64_t k1) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) s.compress(load_le(data.data() + i, 8));
  // The last block: the remaining bytes, the length's low byte on top.
  const std::uint64_t last = load_le(data.data() + whole, data.size() - whole) | (std::uint64_t{data.size()} << 56);
  s.compress(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t lan_fingerprint(std::vector<std::string> addrs) {
  std::sort(addrs.begin(), addrs.end());
  std::vector<std::uint8_t> bytes;
  append_le64(bytes, addrs.size());
  for (const std::string& a : addrs) {
    bytes.insert(bytes.end(), a.begin(), a.end());
    bytes.push_back(0xFF);
  }
  return never_zero(siphash13(bytes));
}

std::uint64_t compute_local_nic_hash_uncached(const wevi_zivara::ifaces::InterfaceSource& os,
                                              const wevi_zivara::rt::Clock& clock) {
  const std::uint64_t h = lan_fingerprint(wevi_zivara::ifaces::detect_local_lan_ips(0, os));
  (void)CACHE.with([&](CachedHash& c) { c = {clock.now(), h}; });
  return h;
}

std::uint64_t cached_local_nic_hash(const wevi_zivara::ifaces::InterfaceSource& os,
                                    const wevi_zivara::rt::Clock& clock) {
  const auto now = clock.now();
  const auto fresh = CACHE.read([&](const CachedHash& c) -> std::uint64_t {
    if (c.hash == 0) return 0;
    return now < c.computed_at || now - c.computed_at < kFreshFor ? c.hash : 0;
  });
  if (fresh && *fresh != 0) return *fresh;
  return compute_local_nic_hash_uncached(os, clock);
}

}  // namespace wevi_zivara_app_lib::commands::nic_hash_cache
