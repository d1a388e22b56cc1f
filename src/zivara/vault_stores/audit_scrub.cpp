#include "zivara/vault_stores/audit_scrub.hpp"

#include <array>

#include "proto/unicode/utf8.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::e2ee {

namespace {

// Lower case; the detail is searched in its ASCII lower-case form.
constexpr std::array<std::string_view, 9> kScrubMarkers = {
    "pin=", "\"pin\":", "password=", "\"password\":", "token=", "\"token\":", "secret=", "\"secret\":", "bearer ",
};
constexpr std::string_view kRedacted = "[REDACTED]";

// The first `chars` characters of `text`, invalid UTF-8 replaced.
std::string first_chars(std::string_view text, std::size_t chars) {
  const std::string valid = wevi_proto::unicode::from_utf8_lossy(text);
  std::size_t end = 0;
  for (std::size_t n = 0; end < valid.size() && n < chars; ++n) end += wevi_proto::unicode::decode_at(valid, end).len;
  return valid.substr(0, end);
}

}  // namespace

std::string scrub_security_audit_detail(std::string_view detail) {
  std::string text = first_chars(detail, kSecurityAuditDetailChars);
  for (std::string_view marker : kScrubMarkers) {
    const std::size_t at = vault_stores::ascii_lower(text).find(marker);
    if (at == std::string::npos) continue;
    text.resize(at + marker.size());
    text.append(kRedacted);
  }
  return text;
}

}  // namespace wevi_zivara::e2ee
