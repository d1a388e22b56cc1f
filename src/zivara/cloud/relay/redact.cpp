#include "zivara/cloud/relay/redact.hpp"

#include "proto/unicode/utf8.hpp"
#include "proto/url/percent.hpp"

namespace wevi_zivara::cloud {

std::string redact_relay_token(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 10))
    text.replace(at, secret.size(), "<redacted>");
  return text;
}

std::string redact_relay_key(std::string text, std::string_view key) {
  const std::string_view trimmed = wevi_proto::unicode::trim_white_space(key);
  text = redact_relay_token(std::move(text), wevi_proto::url::percent_encode(trimmed));
  return redact_relay_token(std::move(text), trimmed);
}

}  // namespace wevi_zivara::cloud
