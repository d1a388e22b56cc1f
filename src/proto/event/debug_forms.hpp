// Debug forms of event fields that must not be shown whole: secrets are
// redacted, long payloads shortened (error texts quote events; they must not
// carry tickets, keys, whole clipboards or file chunks).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace wevi_proto::event {

inline constexpr std::size_t kDebugPayloadBytes = 256;

// The quoted text when it is at most 256 bytes; else its first 256 bytes
// (cut at a character boundary), an ellipsis and the whole length:
// "abc…"… (1048576 bytes).
void debug_payload(std::string& out, const std::string& v);

}  // namespace wevi_proto::event
