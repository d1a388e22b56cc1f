#pragma once
// PIN and dynamic-token channel bindings. The controller never sends the secret, only an
// HMAC-SHA256 of it keyed with the session transcript, so a binding is good for one
// session and cannot be forwarded between two separate key exchanges.
//
// Binding text: primary part = hex HMAC(transcript, trimmed secret); when the normalised
// secret (white space and "-" removed, a-z upper-cased) is not empty and differs from the
// trimmed secret, ":" and hex HMAC(transcript, normalised secret) follow. The static PIN
// is checked against the primary part exactly as typed; the dynamic token against either
// part in normalised form. The empty text means "no binding". All comparisons run over
// all 64 characters without an early exit.

#include <string>
#include <string_view>

#include "zivara/e2ee/bytes.hpp"

namespace wevi_zivara::e2ee {

// Empty for a blank secret or an all-zero transcript.
std::string compute_pin_channel_binding(TranscriptView transcript, std::string_view secret);

// False for a blank PIN, an empty or over-long (> 256 bytes) binding, an all-zero
// transcript, or a first part that is not 64 hex digits; text after the first ":" is ignored.
bool verify_exact_pin_channel_binding(TranscriptView transcript, std::string_view binding,
                                      std::string_view expected_pin);

// Compares the HMAC of the normalised token with each of the first two parts that is 64
// hex digits; later parts are never looked at.
bool verify_dynamic_token_channel_binding(TranscriptView transcript, std::string_view binding,
                                          std::string_view current_token);

// The trimmed text without white space and "-", with a-z turned into A-Z.
std::string normalize_binding_secret(std::string_view secret);

}  // namespace wevi_zivara::e2ee
