// The readers of the vault's store files, and the audit scrubber, on arbitrary text:
// - every element or member that the tolerant list and map readers hand out is one whole
//   JSON value;
// - a bookmark or policy that reads back is written (indented) to text that reads back to
//   the same record;
// - after scrubbing, no secret marker is followed by anything but "[REDACTED]" (after a
//   colon's blanks), and the audit line holds no line break.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/json/reader.hpp"
#include "proto/json/record.hpp"
#include "proto/target/trust_records.hpp"
#include "support/fuzz_target.hpp"
#include "zivara/vault_stores/audit_scrub.hpp"
#include "zivara/vault_stores/bookmarks.hpp"
#include "zivara/vault_stores/json_text.hpp"
#include "zivara/vault_stores/key_text.hpp"
#include "zivara/vault_stores/mcp_policy.hpp"

namespace fuzz_vault_stores {

namespace json = wevi_proto::json;
namespace vs = wevi_zivara::vault_stores;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void check_round_trip(std::string_view raw) {
  auto value = json::read_text<T>(raw);
  if (!value) return;
  auto again = json::read_text<T>(json::write_pretty_text(*value));
  check(again && *again == *value);
}

void check_scrubbed(std::string_view detail) {
  constexpr std::array<std::string_view, 9> markers = {
      "pin=", "\"pin\":", "password=", "\"password\":", "token=", "\"token\":", "secret=", "\"secret\":", "bearer "};
  const std::string scrubbed = wevi_zivara::e2ee::scrub_security_audit_detail(detail);
  const std::string lower = vs::ascii_lower(scrubbed);
  for (std::string_view m : markers) {
    const std::size_t at = lower.find(m);
    if (at == std::string::npos) continue;
    std::size_t value = at + m.size();
    // Blanks after a colon belong to the separator ("pin: 1234").
    if (m.ends_with(':')) value = std::min(scrubbed.find_first_not_of(" \t", value), scrubbed.size());
    check(std::string_view(scrubbed).substr(value) == "[REDACTED]");
  }
  const std::string line = json::write_text(wevi_proto::SecurityAuditRecord{1, std::string(detail), "", scrubbed});
  check(line.find('\n') == std::string::npos);
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_vault_stores)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto elements = vs::split_array_elements(text)) {
    for (std::string_view raw : *elements) {
      check(json::skip_document(raw));
      check_round_trip<wevi_zivara::vault::SavedHostBookmark>(raw);
    }
  }
  if (auto members = vs::split_object_members(text)) {
    for (const auto& [key, raw] : *members) check(json::skip_document(raw));
  }
  check_round_trip<wevi_zivara::vault::PersistedMcpLocalPolicy>(text);
  check_scrubbed(text);
  return 0;
}

}  // namespace fuzz_vault_stores
