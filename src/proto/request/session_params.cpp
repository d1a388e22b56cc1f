#include "proto/request/session_params.hpp"

#include "proto/json/record.hpp"
#include "proto/redact/redacted.hpp"

namespace wevi_proto::request {

using namespace wevi_proto::json;
using redact::debug_redacted;
using redact::debug_redacted_text;

WEVI_JSON_RECORD_IMPL(
    Hello, "Hello", Positional::No, required("client_id", &Hello::client_id),
    required("client_name", &Hello::client_name), required("client_platform", &Hello::client_platform),
    debug_as(optional("security_pin", &Hello::security_pin), debug_redacted),
    debug_as(optional("account_token", &Hello::account_token), debug_redacted),
    optional("account_user_id", &Hello::account_user_id, Emit::OmitIfAbsent),
    debug_as(optional("pin_channel_binding_hex", &Hello::pin_channel_binding_hex, Emit::OmitIfAbsent), debug_redacted),
    debug_as(optional("reconnect_ticket", &Hello::reconnect_ticket, Emit::OmitIfAbsent), debug_redacted),
    optional("controller_pubkey_hex", &Hello::controller_pubkey_hex, Emit::OmitIfAbsent),
    optional("controller_transcript_sig_hex", &Hello::controller_transcript_sig_hex, Emit::OmitIfAbsent),
    optional("trust_this_device", &Hello::trust_this_device, Emit::OmitIfAbsent),
    optional("account_lease", &Hello::account_lease, Emit::OmitIfAbsent),
    defaulted("interactive_auth", &Hello::interactive_auth, false))

WEVI_JSON_RECORD_IMPL(SubmitAuth, "SubmitAuth", Positional::No,
                      debug_as(required("pin_channel_binding_hex", &SubmitAuth::pin_channel_binding_hex),
                               debug_redacted_text),
                      optional("trust_this_device", &SubmitAuth::trust_this_device, Emit::OmitIfAbsent))

}  // namespace wevi_proto::request
