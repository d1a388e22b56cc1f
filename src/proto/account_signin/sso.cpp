/*
 * Ties the browser sign-in records to their JSON keys. The start request carries the hash of a
 * verifier and the poll request the verifier itself, along with the same device_id, which links
 * the two calls. The start reply gives the ticket to poll and the page to open; the poll reply
 * brings the login.
 */
#include "proto/account_signin/sso.hpp"

#include "proto/json/record.hpp"

namespace wevi_proto::cloud {

using namespace wevi_proto::json;

// The default is an empty string, not nullopt, and has no omit rule, so an absent icon is written
// back as an empty icon_url.
WEVI_JSON_RECORD_IMPL(PublicOAuthProviderBrief, "PublicOAuthProviderBrief", Positional::YesFieldIndex,
                      required("provider_code", &PublicOAuthProviderBrief::provider_code),
                      required("display_name", &PublicOAuthProviderBrief::display_name),
                      defaulted("icon_url", &PublicOAuthProviderBrief::icon_url, std::string{}))

using Start = CloudAppSsoStartRequest;
// Table order sets the written order: the device fields follow the challenge although they belong
// to the base struct.
WEVI_JSON_RECORD_IMPL(CloudAppSsoStartRequest, "CloudAppSsoStartRequest", Positional::YesFieldIndex,
                      required("product", &Start::product),
                      required("code_challenge_sha256", &Start::code_challenge_sha256),
                      WEVI_CLOUD_DEVICE_FIELDS(CloudAppSsoStartRequest),
                      defaulted("provider_hint", &Start::provider_hint, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("loopback_port", &Start::loopback_port, std::nullopt, Emit::OmitIfAbsent))

WEVI_JSON_RECORD_IMPL(CloudAppSsoPollRequest, "CloudAppSsoPollRequest", Positional::YesFieldIndex,
                      required("code_verifier", &CloudAppSsoPollRequest::code_verifier),
                      required("device_id", &CloudAppSsoPollRequest::device_id))

using Ticket = CloudAppSsoStartResponse;
// The five required entries come first, so a five-value array reads with an empty provider list.
WEVI_JSON_RECORD_IMPL(CloudAppSsoStartResponse, "CloudAppSsoStartResponse", Positional::YesFieldIndex,
                      required("ticket_id", &Ticket::ticket_id),
                      required("verification_code", &Ticket::verification_code),
                      required("authorize_url", &Ticket::authorize_url),
                      required("control_origin", &Ticket::control_origin),
                      required("expires_at_ms", &Ticket::expires_at_ms),
                      defaulted("oauth_providers", &Ticket::oauth_providers, std::vector<PublicOAuthProviderBrief>{}))

using Poll = CloudAppSsoPollResponse;
// Nothing here links status to login: "approved" without a login parses, so consumers must test
// both. A bare status gives Trusted and 30 minutes.
WEVI_JSON_RECORD_IMPL(CloudAppSsoPollResponse, "CloudAppSsoPollResponse", Positional::YesFieldIndex,
                      required("status", &Poll::status),
                      defaulted("approved_email", &Poll::approved_email, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("approved_name", &Poll::approved_name, std::nullopt, Emit::OmitIfAbsent),
                      defaulted("trust_mode", &Poll::trust_mode, DeviceTrustMode::Trusted),
                      defaulted("idle_timeout_mins", &Poll::idle_timeout_mins, 30u),
                      defaulted("login", &Poll::login, std::nullopt, Emit::OmitIfAbsent))

}  // namespace wevi_proto::cloud
