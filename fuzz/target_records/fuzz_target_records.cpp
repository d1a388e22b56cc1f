// The target record readers and the PIN rule on arbitrary input. The first
// byte picks the reader, the rest is the text (a LAN beacon arrives from any
// sender on the network). Reading never crashes; the text and buffered
// readers agree (except where a video codec list is involved: buffered
// content may also give a codec by its number); whatever reads writes back,
// compact and in the value form, to an equal record. The PIN rule accepts only an 8..64-byte piece of its
// input.
#include <cstdint>
#include <string_view>
#include <vector>

#include "proto/json/record.hpp"
#include "proto/target/beacon.hpp"
#include "proto/target/display_modes.hpp"
#include "proto/target/security_pin.hpp"
#include "proto/target/summary.hpp"
#include "proto/target/trust_records.hpp"
#include "proto/unicode/utf8.hpp"
#include "support/fuzz_target.hpp"
#include "support/record_forms.hpp"

namespace fuzz_target_records {

namespace {

using namespace wevi_proto;
using wevi_fuzz::check;

void pin_rule(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return;  // the caller's to refuse
  auto r = validate_strong_security_pin(text);
  if (!r) return;
  check(r->size() >= 8 && r->size() <= 64 && text.find(*r) != std::string_view::npos);
  check(validate_strong_security_pin(*r) == r);
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_target_records)(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0:
      wevi_fuzz::reads_alike<LanDiscoveryBeacon>(text);
      break;
    case 1:
      wevi_fuzz::reads_alike<std::vector<ZivaraTargetSummary>, true>(text);
      break;
    case 2:
      wevi_fuzz::reads_alike<std::vector<DisplayResolutionOption>>(text);
      break;
    case 3:
      wevi_fuzz::reads_alike<std::vector<TrustedControllerEntry>>(text);
      break;
    case 4:
      wevi_fuzz::reads_alike<SecurityAuditRecord>(text);
      break;
    case 5:
      pin_rule(text);
      break;
  }
  return 0;
}

}  // namespace fuzz_target_records
