// App single sign-on through the browser: the ticket ("/v1/auth/app-sso/start"),
// its state ("/v1/auth/app-sso/<ticket>/poll") and the sign-in providers
// ("/v1/public/oauth-providers?product=wevi-remote", a JSON array of
// PublicOAuthProviderBrief, read with json::read_text<std::vector<...>>).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "proto/account/secret_text.hpp"
#include "proto/account_login/device_fields.hpp"
#include "proto/account_login/login.hpp"
#include "proto/json/decl.hpp"

namespace wevi_proto::cloud {

// Read from the cloud and written unchanged to the UI, all three keys.
struct PublicOAuthProviderBrief {
  std::string provider_code;  // sent back as `provider_hint`
  std::string display_name;
  std::string icon_url;  // empty when absent; null fails
  friend bool operator==(const PublicOAuthProviderBrief&, const PublicOAuthProviderBrief&) = default;
};
WEVI_JSON_RECORD(PublicOAuthProviderBrief);

// Written only: product, the challenge, the device fields, then the two
// optional keys, each left out when none.
struct CloudAppSsoStartRequest : CloudDeviceFields {
  std::string product;                // "wevi-remote"
  std::string code_challenge_sha256;  // SHA-256 hex of the verifier's 64-digit hex text
  std::optional<std::string> provider_hint;
  std::optional<std::uint16_t> loopback_port;  // the wake-up listener on 127.0.0.1
  friend bool operator==(const CloudAppSsoStartRequest&, const CloudAppSsoStartRequest&) = default;
};
WEVI_JSON_RECORD(CloudAppSsoStartRequest);

// Written only.
struct CloudAppSsoPollRequest {
  SecretText code_verifier;  // 32 random bytes as 64 lower-case hex digits
  std::string device_id;     // as in the start body
  friend bool operator==(const CloudAppSsoPollRequest&, const CloudAppSsoPollRequest&) = default;
};
WEVI_JSON_RECORD(CloudAppSsoPollRequest);

// Array form: five or six values.
struct CloudAppSsoStartResponse {
  std::string ticket_id;
  std::string verification_code;
  std::string authorize_url;  // the approval page the browser opens
  std::string control_origin;
  std::uint64_t expires_at_ms = 0;
  std::vector<PublicOAuthProviderBrief> oauth_providers;  // empty when absent; null fails
  friend bool operator==(const CloudAppSsoStartResponse&, const CloudAppSsoStartResponse&) = default;
};
WEVI_JSON_RECORD(CloudAppSsoStartResponse);

// Only `status` is required (array form: one to six values).
struct CloudAppSsoPollResponse {
  std::string status;  // "approved", "cancelled", "expired" end the flow (exact bytes)
  std::optional<std::string> approved_email;
  std::optional<std::string> approved_name;
  DeviceTrustMode trust_mode = DeviceTrustMode::Trusted;
  std::uint32_t idle_timeout_mins = 30;     // as received; the consumer limits it to 5..720
  std::optional<CloudLoginResponse> login;  // once approved
  friend bool operator==(const CloudAppSsoPollResponse&, const CloudAppSsoPollResponse&) = default;
};
WEVI_JSON_RECORD(CloudAppSsoPollResponse);

}  // namespace wevi_proto::cloud
