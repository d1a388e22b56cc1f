#include "proto/event/session_events.hpp"

#include "proto/event/debug_forms.hpp"
#include "proto/json/record.hpp"
#include "proto/redact/redacted.hpp"

namespace wevi_proto::event {

using namespace wevi_proto::json;
using redact::debug_redacted;

WEVI_JSON_RECORD_IMPL(Welcome, "Welcome", Positional::No, required("host_id", &Welcome::host_id),
                      required("host_name", &Welcome::host_name), required("host_platform", &Welcome::host_platform),
                      required("protocol_version", &Welcome::protocol_version), required("targets", &Welcome::targets),
                      optional("udp_port", &Welcome::udp_port, Emit::OmitIfAbsent),
                      debug_as(optional("udp_key_hex", &Welcome::udp_key_hex, Emit::OmitIfAbsent), debug_redacted),
                      debug_as(optional("reconnect_ticket", &Welcome::reconnect_ticket, Emit::OmitIfAbsent),
                               debug_redacted),
                      optional("network_profile", &Welcome::network_profile, Emit::OmitIfAbsent),
                      optional("host_identity_pubkey_hex", &Welcome::host_identity_pubkey_hex, Emit::OmitIfAbsent),
                      optional("host_transcript_sig_hex", &Welcome::host_transcript_sig_hex, Emit::OmitIfAbsent),
                      defaulted("trusted_device_enrolled", &Welcome::trusted_device_enrolled, false))

WEVI_JSON_RECORD_IMPL(AuthPending, "AuthPending", Positional::No, required("host_id", &AuthPending::host_id),
                      required("host_name", &AuthPending::host_name), required("request_id", &AuthPending::request_id),
                      required("timeout_secs", &AuthPending::timeout_secs),
                      required("credential_accepted", &AuthPending::credential_accepted),
                      required("manual_approval_active", &AuthPending::manual_approval_active))

WEVI_JSON_RECORD_IMPL(ActionOk, "ActionOk", Positional::No, required("action", &ActionOk::action),
                      required("detail", &ActionOk::detail))

WEVI_JSON_RECORD_IMPL(SessionKicked, "SessionKicked", Positional::No,
                      required("reason_code", &SessionKicked::reason_code),
                      required("message", &SessionKicked::message))

WEVI_JSON_RECORD_IMPL(Error, "Error", Positional::No, required("code", &Error::code),
                      required("message", &Error::message))

}  // namespace wevi_proto::event
