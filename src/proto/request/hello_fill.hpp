// How this controller fills its "hello" after the key exchange. The crypto
// (channel bindings, the transcript signature) and the ticket cache are
// given as functions, so this stays a pure rule of the protocol library.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "proto/cloud/lease.hpp"
#include "proto/request/session_params.hpp"

namespace wevi_proto::request {

struct HelloInputs {
  std::string client_id;  // a fresh UUID v4, lower-case hyphenated
  std::string client_name;
  std::string client_platform;
  bool direct = true;                           // not through a relay
  std::string endpoint;                         // the address dialled
  std::optional<std::string> expected_host_id;  // the host the cloud layer expects
  // The PIN as typed; wiped (zero bytes, then emptied) once its binding is made.
  std::optional<std::string> pin;
  std::optional<std::string> account_user_id;
  std::optional<cloud::DeviceMeshLease> active_lease;
  // Whether the person asks the host to trust this controller from now on.
  bool trust_this_device = false;
  std::uint64_t now_ms = 0;
  std::string controller_pubkey_hex;
  // The reconnect-ticket cache: "hid:<host id>" or "ep:<endpoint>" to a ticket.
  std::function<std::optional<std::string>(std::string_view key)> lookup_ticket;
  // compute_pin_channel_binding over this session's transcript and the text.
  std::function<std::string(std::string_view text)> channel_binding;
  // The active identity's transcript signature over the client id, in hex.
  std::function<std::string(std::string_view client_id)> sign_transcript;
};

// The hello to send. "security_pin" and "account_token" are always none:
// the PIN travels only as its binding, and a bearer token is not handed to a
// peer before it has proved who it is. The ticket is looked up under
// "hid:<host id>" first, then, on a direct connection, "ep:<endpoint>". The
// lease is kept only inside its window with a signature, and sent only when
// its user is the hello's user (which it supplies when the given user is
// none or a "private:" scope).
Hello fill_hello(HelloInputs& in);

// The key under which a ticket is cached for the host id or the endpoint;
// none when the text can't name a ticket ("hid:" needs a non-blank id, "ep:"
// a direct, non-empty endpoint without "?").
std::optional<std::string> host_ticket_key(std::string_view host_id);
std::optional<std::string> endpoint_ticket_key(bool direct, std::string_view endpoint);

// The lease is usable at `now_ms`: issued_at <= now < expires_at, signed.
bool lease_in_window(const cloud::DeviceMeshLease& lease, std::uint64_t now_ms);

}  // namespace wevi_proto::request
