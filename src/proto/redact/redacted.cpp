#include "proto/redact/redacted.hpp"

namespace wevi_proto::redact {

void debug_redacted(std::string& out, const std::optional<std::string>& v) { out += v ? "Some(<REDACTED>)" : "None"; }

void debug_redacted_text(std::string& out, const std::string& v) { out += v.empty() ? "\"\"" : "<REDACTED>"; }

}  // namespace wevi_proto::redact
