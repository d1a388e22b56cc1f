// A text that must not show in debug forms: passwords, tokens, the QR and
// verifier secrets of the cloud records. In JSON it is a plain string, read
// and written as such; the debug form shows `""` for an empty one (so a
// missing token can be told) and `<redacted>` otherwise.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace wevi_proto::json {
class Reader;
class Writer;
}  // namespace wevi_proto::json

namespace wevi_proto::cloud {

struct SecretText {
  std::string value;

  SecretText() = default;
  SecretText(std::string v) : value(std::move(v)) {}  // NOLINT: implicit by design
  SecretText(const char* v) : value(v) {}             // NOLINT
  bool empty() const { return value.empty(); }
  friend bool operator==(const SecretText&, const SecretText&) = default;
};

bool json_read(json::Reader& r, SecretText& v);
void json_write(json::Writer& w, const SecretText& v);
void json_value(nlohmann::json& out, const SecretText& v);
void json_debug(std::string& out, const SecretText& v);

}  // namespace wevi_proto::cloud
