#pragma once
// Before session traffic goes to a self-hosted relay whose public key the
// user pinned, the controller asks the relay for its key
// (GET "/v1/rendezvous/whoami") and compares. A passed check is remembered
// for 59 s (one entry: relay HTTP base, pinned key, time), so repeated
// connects to the same relay do not pay for the request.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "proto/cloud/self_hosted_relay.hpp"
#include "zivara/cloud/client/http.hpp"
#include "zivara/rt/clock.hpp"
#include "zivara/rt/guarded.hpp"

namespace wevi_zivara::cloud {

inline constexpr std::chrono::milliseconds kWhoamiTimeout{2500};
inline constexpr std::chrono::seconds kPubkeyCheckFresh{59};  // whole seconds, inclusive

// The relay URL trimmed, without trailing "/", its first "wss://" turned
// into "https://" and then its first "ws://" into "http://".
std::string self_hosted_check_base(std::string_view ws_url);

struct SelfHostedPubkeyEntry {
  std::string http_base;
  std::string pinned;  // lower case
  rt::MonoTime checked_at;
};

// `SELF_HOSTED_PUBKEY_CACHE`: at most one entry; a poisoned lock reads as
// empty and takes no write.
class SelfHostedPubkeyCache {
 public:
  explicit SelfHostedPubkeyCache(const rt::Clock& clock = rt::system_clock()) : clock_(&clock) {}
  bool fresh(std::string_view http_base, std::string_view pinned) const;
  void remember(std::string http_base, std::string pinned);
  rt::SharedGuarded<std::optional<SelfHostedPubkeyEntry>>& guarded() { return entry_; }

 private:
  const rt::Clock* clock_;
  rt::SharedGuarded<std::optional<SelfHostedPubkeyEntry>> entry_{"SELF_HOSTED_PUBKEY_CACHE"};
};

SelfHostedPubkeyCache& self_hosted_pubkey_cache();

// The key a whoami body reports: its "node_pubkey_hex" when that is a text,
// else its "server_pubkey_hex" when that is, else the empty text; trimmed
// and in ASCII lower case. The JSON reader's text for a body that is not JSON.
std::expected<std::string, std::string> read_reported_relay_key(std::string_view body);

struct PubkeyCheckEnv {
  HttpClient http;  // the shared proxy-aware client by default
  SelfHostedPubkeyCache* cache;
  static PubkeyCheckEnv process();
};

// Nothing to check when the relay has no pinned key (blank counts as none).
// Otherwise the key the relay reports ("node_pubkey_hex", else
// "server_pubkey_hex", trimmed, ASCII lower case) must equal the pinned one
// (likewise), sent with "x-wevi-relay-key" when the relay has a key, within
// 2.5 s. Errors: "self-hosted relay pubkey check failed: <transport error>",
// "self-hosted relay pubkey check failed: HTTP <code> <reason>" (a reply
// outside 2xx proves nothing), the JSON reader's text for a body that is not
// JSON, "self-hosted relay public key mismatch (expected <pinned>, got
// <reported>)".
asio::awaitable<std::expected<void, std::string>> verify_self_hosted_pubkey_if_pinned(
    const wevi_proto::cloud::SelfHostedRelayNode& relay, PubkeyCheckEnv env = PubkeyCheckEnv::process());

}  // namespace wevi_zivara::cloud
