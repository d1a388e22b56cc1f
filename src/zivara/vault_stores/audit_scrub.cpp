#include "zivara/vault_stores/audit_scrub.hpp"

#include <array>

#include "proto/diag/scrub.hpp"
#include "proto/unicode/utf8.hpp"
#include "zivara/vault_stores/key_text.hpp"

namespace wevi_zivara::e2ee {

namespace {

// Lower case; the detail is searched in its ASCII lower-case form. Each word is followed
// by a value as the diagnostic scrubber's secret_value_start tells it.
constexpr std::array<std::string_view, 5> kSecretWords = {"pin", "passcode", "password", "token", "secret"};
constexpr std::string_view kBearer = "bearer ";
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
  for (std::string_view word : kSecretWords) {
    const std::string lower = vault_stores::ascii_lower(text);
    for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
      const std::size_t value = wevi_proto::diag::secret_value_start(lower, at + word.size());
      if (value == std::string::npos) continue;
      text.resize(value);
      text.append(kRedacted);
      break;
    }
  }
  if (const std::size_t at = vault_stores::ascii_lower(text).find(kBearer); at != std::string::npos) {
    text.resize(at + kBearer.size());
    text.append(kRedacted);
  }
  return text;
}

}  // namespace wevi_zivara::e2ee
