#pragma once
// Whether the controller may dial the official relay that a relay session
// ticket names, decided before the dial. A relay the cloud vouches for with
// a certificate that fails its check (signature, validity window, the
// address it certifies, an authority this device does not know) is refused
// with that reason, so the relay stage fails over at once instead of waiting
// on a relay that the host, checking the same certificate, never joins.
//
// The rule, for a ticket's relay URL:
// - on the cloud's own host and port, the cloud reached over https or on this
//   machine: the cloud's own relay, dialled;
// - the certificate of the node the ticket names (by `relay_node_id`, else
//   the one certifying the URL's host and port) must verify under the
//   trusted cloud authority key at this time and certify the URL's host and
//   port;
// - no certificate at all: dialled only when the cloud runs on this machine
//   (a development cloud), refused otherwise.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "proto/cloud/relay_cert.hpp"
#include "proto/cloud/relay_session.hpp"
#include "zivara/cloud/client/cloud_client.hpp"
#include "zivara/cloud/relay/relay_listing.hpp"

namespace wevi_zivara::cloud {

namespace relay_check_text {
inline constexpr std::string_view kRefusedBeforeDialling = " refused before dialling: ";
inline constexpr std::string_view kNoCertificate = "no certificate from the cloud names it";
inline constexpr std::string_view kNoAuthorityKey =
    "no cloud authority key is known to check its certificate (sign in to Wevi Cloud again)";
}  // namespace relay_check_text

// The reason the ticket's relay must not be dialled, or none. `known`: the
// certificates at hand, valid or not (the first that names the node
// counts); `authority_key`: the trusted cloud authority key, if any.
// The reason reads "official relay node <id> refused before dialling: <why>"
// ("official relay <host:port> ..." for a ticket that names no node).
std::optional<std::string> official_relay_ticket_refusal(const wevi_proto::cloud::RelaySessionTicket& ticket,
                                                         std::string_view cloud_base, bool cloud_on_this_machine,
                                                         const std::vector<OfficialRelayNodeCert>& known,
                                                         const std::optional<std::string>& authority_key,
                                                         std::uint64_t now_ms);

// The check with the certificates of one relay stage: the cached list of
// this cloud first (fresh for 300 s); a ticket whose relay the cache does
// not certify has the cloud's listing asked for, once per stage, within
// 1.4 s, its refused certificates included. Lives in the stage's task.
class OfficialRelayTicketCheck {
 public:
  OfficialRelayTicketCheck(const CloudClient& cloud, std::string access_token, RelayCertsEnv env);

  asio::awaitable<std::optional<std::string>> refusal(const wevi_proto::cloud::RelaySessionTicket& ticket,
                                                      bool cloud_on_this_machine);

 private:
  const CloudClient& cloud_;
  std::string token_;
  RelayCertsEnv env_;
  bool listed_ = false;
  std::vector<OfficialRelayNodeCert> listed_certs_;  // kept, then refused
  std::string listing_error_;                        // when the listing failed
};

}  // namespace wevi_zivara::cloud
