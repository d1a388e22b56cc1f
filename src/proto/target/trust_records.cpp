#include "proto/target/trust_records.hpp"

#include <algorithm>

#include "proto/json/record.hpp"

namespace wevi_proto {

using namespace wevi_proto::json;

using Entry = TrustedControllerEntry;
WEVI_JSON_RECORD_IMPL(TrustedControllerEntry, "TrustedControllerEntry", Positional::Yes,
                      required("controller_id", &Entry::controller_id), required("pubkey_hex", &Entry::pubkey_hex),
                      required("pubkey_fingerprint", &Entry::pubkey_fingerprint),
                      required("display_name", &Entry::display_name), required("platform", &Entry::platform),
                      defaulted("allowed_scopes", &Entry::allowed_scopes, std::vector<std::string>{}),
                      required("created_at_ms", &Entry::created_at_ms),
                      required("last_used_at_ms", &Entry::last_used_at_ms),
                      required("expires_at_ms", &Entry::expires_at_ms))

using Audit = SecurityAuditRecord;
WEVI_JSON_RECORD_IMPL(SecurityAuditRecord, "SecurityAuditRecord", Positional::Yes, required("ts_ms", &Audit::ts_ms),
                      required("event", &Audit::event), required("session_id", &Audit::session_id),
                      optional("detail", &Audit::detail, Emit::OmitIfAbsent))

std::vector<std::string> default_trusted_controller_scopes() {
  return {"desktop_view", "desktop_control", "terminal_exec", "file_transfer"};
}

bool trusted_controller_allows(const TrustedControllerEntry& entry, std::string_view scope) {
  return std::any_of(entry.allowed_scopes.begin(), entry.allowed_scopes.end(),
                     [&](const std::string& s) { return s == scope || s == "*"; });
}

}  // namespace wevi_proto
