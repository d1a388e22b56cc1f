#include "zivara/cloud/relay/relay_ticket_check.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "zivara/cloud/agent/relay_admission.hpp"
#include "zivara/cloud/client/relay_certs.hpp"
#include "zivara/rt/timeout.hpp"

namespace wevi_zivara::cloud {

namespace {

using namespace std::chrono_literals;
using wevi_proto::cloud::RelaySessionTicket;

constexpr auto kCachedCertsMaxAge = std::chrono::seconds(300);
constexpr auto kListingLimit = 1400ms;  // as the fast ranking's listing

// The certificate that speaks for the ticket's relay: the named node's, else
// the one certifying the URL's authority.
const OfficialRelayNodeCert* certificate_for(const RelaySessionTicket& ticket, std::string_view authority,
                                             const std::vector<OfficialRelayNodeCert>& known) {
  const auto it = std::ranges::find_if(known, [&](const OfficialRelayNodeCert& c) {
    return ticket.relay_node_id ? c.node_id == *ticket.relay_node_id : extract_ws_authority(c.ws_url) == authority;
  });
  return it == known.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> official_relay_ticket_refusal(const RelaySessionTicket& ticket, std::string_view cloud_base,
                                                         bool cloud_on_this_machine,
                                                         const std::vector<OfficialRelayNodeCert>& known,
                                                         const std::optional<std::string>& authority_key,
                                                         std::uint64_t now_ms) {
  const std::string authority = extract_ws_authority(ticket.relay_ws_url);
  if (is_clouds_own_relay(authority, cloud_base, cloud_on_this_machine)) return std::nullopt;
  const auto refused = [&](std::string_view why) {
    std::string text =
        ticket.relay_node_id ? "official relay node " + *ticket.relay_node_id : "official relay " + authority;
    text += relay_check_text::kRefusedBeforeDialling;
    text += why;
    return text;
  };
  const OfficialRelayNodeCert* cert = certificate_for(ticket, authority, known);
  if (!cert) {
    if (cloud_on_this_machine) return std::nullopt;
    return refused(relay_check_text::kNoCertificate);
  }
  if (!authority_key) return refused(relay_check_text::kNoAuthorityKey);
  if (auto ok = cert->verify_with_authority_pubkey(*authority_key, now_ms); !ok) return refused(ok.error());
  const std::string certified = extract_ws_authority(cert->ws_url);
  if (certified != authority)
    return refused("its certificate is for " + certified + ", not for the ticket's relay " + authority);
  return std::nullopt;
}

OfficialRelayTicketCheck::OfficialRelayTicketCheck(const CloudClient& cloud, std::string access_token,
                                                   RelayCertsEnv env)
    : cloud_(cloud), token_(std::move(access_token)), env_(std::move(env)) {}

asio::awaitable<std::optional<std::string>> OfficialRelayTicketCheck::refusal(const RelaySessionTicket& ticket,
                                                                              bool cloud_on_this_machine) {
  const std::string authority = extract_ws_authority(ticket.relay_ws_url);
  std::vector<OfficialRelayNodeCert> known =
      cached_official_relay_certs(cloud_.base_url(), kCachedCertsMaxAge, *env_.certs, *env_.clock)
          .value_or(std::vector<OfficialRelayNodeCert>{});
  if (!listed_ && !is_clouds_own_relay(authority, cloud_.base_url(), cloud_on_this_machine) &&
      !certificate_for(ticket, authority, known)) {
    listed_ = true;
    auto listing = list_official_relay_nodes(cloud_, token_, env_);  // by-value arguments outside the co_await
    auto listed = co_await rt::with_timeout(std::move(listing), kListingLimit);
    if (!listed) {
      listing_error_ = "the relay node listing did not answer within 1.4 s";
    } else if (!*listed) {
      listing_error_ = std::move(listed->error());
    } else {
      listed_certs_ = std::move((*listed)->nodes);
      std::ranges::move((*listed)->refused, std::back_inserter(listed_certs_));
    }
  }
  known.insert(known.end(), listed_certs_.begin(), listed_certs_.end());
  auto why =
      official_relay_ticket_refusal(ticket, cloud_.base_url(), cloud_on_this_machine, known,
                                    trusted_relay_authority_key(*env_.certs, env_.key_pin), env_.clock->unix_millis());
  if (why && !listing_error_.empty() && !certificate_for(ticket, authority, known)) *why += " (" + listing_error_ + ")";
  co_return why;
}

}  // namespace wevi_zivara::cloud
