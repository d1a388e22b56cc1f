#pragma once
// Whether a host may dial the relay URL that a `relay_open` message on the
// signaling channel names. Only relay paths are dialled; loopback, private
// and otherwise internal targets are refused unless they belong to a
// self-hosted relay the local user configured; an official relay must match
// the certificates the cloud signed.
//
// All of it runs on the calling thread without waiting: the stores are read
// under their reader locks, one at a time, and no lock is held while a
// certificate is verified.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "zivara/cloud/client/relay_certs.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::cloud {

// A cloud base that contains "127.0.0.1", "localhost" or "[::1]" (plain
// substrings): a development cloud on this machine, whose relays and peers
// may be loopback and private addresses.
bool is_loopback_cloud_base(std::string_view base);

// The lower-case authority of a WebSocket or HTTP URL: the text between the
// scheme ("wss://", "ws://", "https://", "http://", lower case only; without
// one the whole text) and the first "/" or "?", trimmed. The port stays as
// written (no default added or removed) and user information stays.
std::string extract_ws_authority(std::string_view url);

// Whether a relay at `relay_authority` (as extract_ws_authority gives it) is the cloud's own
// relay, which needs no certificate: it is at the cloud's host and port, and the cloud is
// reached over https or runs on this machine. Over plain http to another machine anyone on
// the path could answer as the cloud and name itself as a relay.
bool is_clouds_own_relay(std::string_view relay_authority, std::string_view cloud_base, bool cloud_on_this_machine);

// The authorities of the self-hosted relays the user configured, behind one
// readers-writer lock; a poisoned lock trusts nothing and adds nothing.
class TrustedSelfHostedAuthorities {
 public:
  // Adds the URL's authority when it is not empty.
  void add_url(std::string_view ws_url);
  bool contains_url(std::string_view url) const;
  rt::SharedGuarded<std::set<std::string>>& guarded() { return set_; }

 private:
  rt::SharedGuarded<std::set<std::string>> set_{"TRUSTED_SELF_HOSTED_AUTHORITIES"};
};

TrustedSelfHostedAuthorities& trusted_self_hosted_authorities();
void register_trusted_self_hosted_ws_urls(std::string_view ws_url);
bool is_trusted_local_self_hosted_authority(std::string_view url);

// Whether a "ws://" or "wss://" URL points at an internal host: an empty
// host, "localhost", "0.0.0.0", names under ".localhost", ".local" and
// ".internal", and addresses in the loopback, link-local, private, shared,
// documentation, benchmark, multicast and unspecified ranges. A host that
// the system reads as a numeric address in a looser form ("127.1", a zone
// index) is judged by the address it names. With `allow_trusted_self_hosted`,
// private IPv4 ranges, 100.64/10 and IPv6 unique-local addresses are not
// internal when the URL's authority is a trusted self-hosted one.
bool is_ssrf_internal_ws_target(std::string_view url, bool allow_trusted_self_hosted,
                                const TrustedSelfHostedAuthorities& trusted = trusted_self_hosted_authorities());

// The stores and clock the admission reads; the process-wide ones by default.
struct RelayAdmissionStores {
  const OfficialRelayCertCache* certs;
  const TrustedSelfHostedAuthorities* self_hosted;
  AuthorityKeyPin key_pin;
  const rt::Clock* clock;
  static RelayAdmissionStores process();
};

// Admits (true) the relay URL of a `relay_open` for the agent's current cloud
// base. In order: the URL must be "ws://" or "wss://" with a path under
// "/v1/relay/" (query ignored). Under a loopback cloud a self-hosted relay is
// admitted and the internal-target test is skipped; otherwise a self-hosted
// relay is admitted exactly when it is not internal, and an internal official
// one is refused. A certificate must name the URL's authority and verify
// under the authority key of the cache (for this base), else the pinned key,
// else the cache's key for another base; with no key known at all it is taken
// unverified. Without a certificate, the URL is admitted under a loopback
// cloud, when no list younger than 600 s is cached for this base, when it has
// the base's own authority, or when a cached certificate names its authority.
bool is_relay_open_target_allowed(std::string_view cloud_base, std::string_view relay_ws_url, bool is_self_hosted,
                                  const std::optional<OfficialRelayNodeCert>& relay_cert, bool loopback_cloud,
                                  const RelayAdmissionStores& stores = RelayAdmissionStores::process());

}  // namespace wevi_zivara::cloud
