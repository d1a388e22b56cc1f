/*
 * Keeps the latest list of relay certificates together with the key they were checked against.
 * cache_official_relay_certs settles the trusted key first, filters the list with it and then
 * stores the rest; cached_official_relay_certs reads it back by base address and age. That order
 * matters, since store checks nothing itself. All cache state is one optional entry behind a lock,
 * so a reader sees a complete old entry or a complete new one.
 */
#include "zivara/cloud/client/relay_certs.hpp"

#include <utility>

#include "proto/policy/net_profile.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/cloud/client/authority_key.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::cloud {

using wevi_proto::policy::normalize_cloud_base_url;
using wevi_proto::unicode::trim_white_space;

void OfficialRelayCertCache::store(std::string_view base, std::optional<std::string_view> key,
                                   std::vector<OfficialRelayNodeCert> certs, rt::MonoTime now) {
  // A listing whose certificates were all rejected therefore leaves the earlier list in place, and
  // its age keeps counting from the old time.
  if (certs.empty()) return;
  std::optional<std::string> given;
  if (key && !trim_white_space(*key).empty()) given = vault_stores::trimmed_ascii_lower(*key);
  // The entry is prepared before the lock is taken, which leaves only moves to do under it.
  OfficialRelayCertEntry fresh{normalize_cloud_base_url(base), std::move(given), std::move(certs), now};
  (void)entry_.with([&fresh](std::optional<OfficialRelayCertEntry>& e) {
    // Must come before the assignment below, which destroys the old entry and its key.
    if (!fresh.authority_key && e) fresh.authority_key = std::move(e->authority_key);
    e = std::move(fresh);
  });
}

std::optional<std::vector<OfficialRelayNodeCert>> OfficialRelayCertCache::read(std::string_view base,
                                                                               std::chrono::nanoseconds max_age,
                                                                               rt::MonoTime now) const {
  const std::string b = normalize_cloud_base_url(base);
  auto r = entry_.read(
      [&](const std::optional<OfficialRelayCertEntry>& e) -> std::optional<std::vector<OfficialRelayNodeCert>> {
        if (!e || e->base != b || e->certs.empty()) return std::nullopt;
        // With max_age 300 s and an entry stored at 100 s, a read at 399 s succeeds and one at 400
        // s does not. A max_age of zero misses even at age zero.
        const auto age = now > e->stored_at ? now - e->stored_at : rt::MonoTime::duration::zero();
        if (age >= max_age) return std::nullopt;
        return e->certs;
      });
  // The outer optional is empty when the lock could not be read, the inner one when nothing
  // matched; callers see both as a miss.
  return r ? std::move(*r) : std::nullopt;
}

std::optional<std::string> OfficialRelayCertCache::key_for_base(std::string_view base) const {
  const std::string b = normalize_cloud_base_url(base);
  auto r = entry_.read([&b](const std::optional<OfficialRelayCertEntry>& e) -> std::optional<std::string> {
    if (!e || e->base != b) return std::nullopt;
    // Can be none even for a matching base, when the list was stored with no key known.
    return e->authority_key;
  });
  return r ? std::move(*r) : std::nullopt;
}

std::optional<std::string> OfficialRelayCertCache::any_key() const {
  auto r = entry_.read([](const std::optional<OfficialRelayCertEntry>& e) -> std::optional<std::string> {
    // The base is not compared, so a held key stays trusted after the cloud address changes.
    return e ? e->authority_key : std::nullopt;
  });
  return r ? std::move(*r) : std::nullopt;
}

void OfficialRelayCertCache::clear() {
  (void)entry_.with([](std::optional<OfficialRelayCertEntry>& e) { e.reset(); });
}

OfficialRelayCertCache& official_relay_cert_cache() {
  // Allocated once and never deleted, so the cache stays usable by code that runs during static
  // destruction.
  static auto* cache = new OfficialRelayCertCache;
  return *cache;
}

AuthorityKeyPin AuthorityKeyPin::process() {
  // The lambdas look the key up at each call, so a pin object made earlier still sees a key set
  // later.
  return {[] { return trusted_cloud_authority_pubkey(); },
          [](std::string_view key) { set_trusted_cloud_authority_pubkey(key); }};
}

std::optional<std::string> trusted_relay_authority_key(const OfficialRelayCertCache& cache,
                                                       const AuthorityKeyPin& pin) {
  if (auto k = pin.pinned()) return k;
  return cache.any_key();
}

std::vector<OfficialRelayNodeCert> cache_official_relay_certs(std::string_view base,
                                                              std::optional<std::string_view> listed_key,
                                                              std::vector<OfficialRelayNodeCert> certs,
                                                              OfficialRelayCertCache& cache, const AuthorityKeyPin& pin,
                                                              const rt::Clock& clock) {
  auto trusted = trusted_relay_authority_key(cache, pin);
  if (!trusted && listed_key && !trim_white_space(*listed_key).empty()) {
    // Nothing held yet: the listing's key is the one to check against, and
    // becomes the pinned key when it is one (64 hex digits).
    trusted = vault_stores::trimmed_ascii_lower(*listed_key);
    // The pin may ignore a key of the wrong form, yet `trusted` still holds it for the check and
    // the store below.
    pin.pin(*trusted);
  }
  if (trusted)
    certs = wevi_proto::cloud::retain_verified_official_relay_certs(std::move(certs), *trusted, clock.unix_millis());
  // `certs` is copied because it is also returned. The age uses the monotonic clock, while the
  // certificate check above needs wall-clock time.
  cache.store(base, trusted, certs, clock.now());
  // May be empty while the cache still holds an older list.
  return certs;
}

std::optional<std::vector<OfficialRelayNodeCert>> cached_official_relay_certs(std::string_view base,
                                                                              std::chrono::nanoseconds max_age,
                                                                              const OfficialRelayCertCache& cache,
                                                                              const rt::Clock& clock) {
  return cache.read(base, max_age, clock.now());
}

}  // namespace wevi_zivara::cloud
