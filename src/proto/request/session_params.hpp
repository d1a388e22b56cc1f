// Params of the session opening requests.
#pragma once

#include <optional>
#include <string>

#include "proto/cloud/lease.hpp"
#include "proto/json/decl.hpp"
#include "proto/request/shapes.hpp"

namespace wevi_proto::request {

// "hello": the first request of every session, right after the key exchange.
// Optional texts 4 and 5 are written as null when none, 6 to 12 are left
// out; interactive_auth reads as false when absent.
struct Hello {
  static constexpr WrpMethod kMethod = WrpMethod::Hello;
  std::string client_id;  // fresh UUID v4 per attempt, covered by the signature
  std::string client_name;
  std::string client_platform;               // "linux", "android", "ios"
  std::optional<std::string> security_pin;   // never filled: the PIN itself never travels
  std::optional<std::string> account_token;  // never filled by this controller
  std::optional<std::string> account_user_id;
  std::optional<std::string> pin_channel_binding_hex;
  std::optional<std::string> reconnect_ticket;  // ticket ":" its binding to this session
  std::optional<std::string> controller_pubkey_hex;
  std::optional<std::string> controller_transcript_sig_hex;
  std::optional<bool> trust_this_device;  // none counts as yes on the host
  std::optional<cloud::DeviceMeshLease> account_lease;
  bool interactive_auth = false;
  friend bool operator==(const Hello&, const Hello&) = default;
};
WEVI_JSON_RECORD(Hello);

// "submit_auth": the answer to the host's PIN prompt while the hello is
// pending; the PIN itself never travels, only its channel binding.
struct SubmitAuth {
  static constexpr WrpMethod kMethod = WrpMethod::SubmitAuth;
  std::string pin_channel_binding_hex;
  std::optional<bool> trust_this_device;  // left out when none; none keeps the hello's choice
  friend bool operator==(const SubmitAuth&, const SubmitAuth&) = default;
};
WEVI_JSON_RECORD(SubmitAuth);

// "sign_out_host_account": a phone controller asks the host to sign out of
// its cloud account.
using SignOutHostAccount = Unit<WrpMethod::SignOutHostAccount>;

}  // namespace wevi_proto::request
