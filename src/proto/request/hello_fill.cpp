#include "proto/request/hello_fill.hpp"

#include <cstring>

#include "proto/unicode/utf8.hpp"

namespace wevi_proto::request {
namespace {

void wipe(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

std::optional<std::string> host_ticket_key(std::string_view host_id) {
  const std::string_view id = unicode::trim_white_space(host_id);
  if (id.empty()) return std::nullopt;
  return "hid:" + std::string(id);
}

std::optional<std::string> endpoint_ticket_key(bool direct, std::string_view endpoint) {
  const std::string_view ep = unicode::trim_white_space(endpoint);
  if (!direct || ep.empty() || ep.find('?') != std::string_view::npos) return std::nullopt;
  return "ep:" + std::string(ep);
}

bool lease_in_window(const cloud::DeviceMeshLease& lease, std::uint64_t now_ms) {
  return now_ms >= lease.issued_at_ms && now_ms < lease.expires_at_ms && !lease.signature_hex.empty();
}

Hello fill_hello(HelloInputs& in) {
  Hello h;
  h.client_id = in.client_id;
  h.client_name = in.client_name;
  h.client_platform = in.client_platform;
  if (in.pin) {
    if (!unicode::trim_white_space(*in.pin).empty()) h.pin_channel_binding_hex = in.channel_binding(*in.pin);
    wipe(*in.pin);
  }
  std::optional<std::string> ticket;
  for (const auto& key : {in.expected_host_id ? host_ticket_key(*in.expected_host_id) : std::nullopt,
                          endpoint_ticket_key(in.direct, in.endpoint)}) {
    if (key && (ticket = in.lookup_ticket(*key))) break;
  }
  if (ticket) h.reconnect_ticket = *ticket + ":" + in.channel_binding(*ticket);
  h.controller_pubkey_hex = in.controller_pubkey_hex;
  h.controller_transcript_sig_hex = in.sign_transcript(h.client_id);

  h.account_user_id = in.account_user_id;
  std::optional<cloud::DeviceMeshLease> lease = in.active_lease;
  if (lease && !lease_in_window(*lease, in.now_ms)) lease.reset();
  if (lease && (!h.account_user_id || h.account_user_id->starts_with("private:"))) h.account_user_id = lease->user_id;
  if (lease && h.account_user_id == lease->user_id) h.account_lease = std::move(lease);
  h.trust_this_device = in.trust_this_device;
  h.interactive_auth = true;
  return h;
}

}  // namespace wevi_proto::request
