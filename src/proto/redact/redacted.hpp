// Debug forms of record fields that hold secrets (PINs and PIN proofs, tokens, tickets,
// symmetric keys, credentials): error texts and logs quote records, so these fields show
// only whether they are there.
#pragma once

#include <optional>
#include <string>

namespace wevi_proto::redact {

// None, or Some(<REDACTED>) whatever the value.
void debug_redacted(std::string& out, const std::optional<std::string>& v);

// "" for the empty text (so a missing secret can be told), else <REDACTED>.
void debug_redacted_text(std::string& out, const std::string& v);

}  // namespace wevi_proto::redact
