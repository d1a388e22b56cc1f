#include "proto/event/welcome_accept.hpp"

#include "proto/cloud_util/hex_decode.hpp"
#include "proto/request/hello_fill.hpp"
#include "proto/unicode/utf8.hpp"

namespace wevi_proto::event {

std::expected<AcceptedWelcome, std::string> accept_welcome(const Welcome& w, const WelcomeChecks& checks) {
  if (!w.host_identity_pubkey_hex || !w.host_transcript_sig_hex)
    return std::unexpected("AUTH_HOST_KEY_MISMATCH: host did not provide a signed Ed25519 transcript attestation");
  if (!checks.verify_transcript(*w.host_identity_pubkey_hex, *w.host_transcript_sig_hex))
    return std::unexpected("AUTH_HOST_KEY_MISMATCH: Ed25519 host transcript signature verification failed");
  if (auto pinned = checks.pin_host_key(w.host_id, *w.host_identity_pubkey_hex); !pinned)
    return std::unexpected(std::move(pinned.error()));

  AcceptedWelcome out;
  if (w.reconnect_ticket && !unicode::trim_white_space(*w.reconnect_ticket).empty()) {
    out.ticket = *w.reconnect_ticket;
    for (auto key :
         {request::host_ticket_key(w.host_id), request::endpoint_ticket_key(!checks.relayed, checks.endpoint)})
      if (key) out.ticket_keys.push_back(std::move(*key));
  }
  if (w.udp_port && *w.udp_port != 0 && w.udp_key_hex) {
    if (auto key = cloud::hex_decode_32(*w.udp_key_hex)) out.udp = UdpFastPath{*w.udp_port, *key};
  }
  return out;
}

}  // namespace wevi_proto::event
