#pragma once
// Credentials cut out of texts that leave a relay connect: a connect error
// names the URL it dialled, and relay URLs carry the controller's relay token
// or a self-hosted relay's access key in their query.
#include <string>
#include <string_view>

namespace wevi_zivara::cloud {

// The text with every occurrence of `secret` replaced by "<redacted>"; an
// empty secret changes nothing.
std::string redact_relay_token(std::string text, std::string_view secret);

// The same for a self-hosted relay's access key: trimmed, both as it stands
// and percent-encoded (as room URLs carry it).
std::string redact_relay_key(std::string text, std::string_view key);

}  // namespace wevi_zivara::cloud
