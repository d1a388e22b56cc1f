// The target record readers and the PIN rule on arbitrary input. The first
// byte picks the reader, the rest is the text (a LAN beacon arrives from any
// sender on the network). Reading never crashes; the text and buffered
// readers agree (except where a video codec list is involved: buffered
// content may also give a codec by its number); whatever reads writes back,
// compact and in the value form, to an equal record. The PIN rule accepts only an 8..64-byte piece of its
// input.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "proto/json/record.hpp"
#include "proto/target/beacon.hpp"
#include "proto/target/display_modes.hpp"
#include "proto/target/security_pin.hpp"
#include "proto/target/summary.hpp"
#include "proto/target/trust_records.hpp"
#include "proto/unicode/utf8.hpp"

namespace {

using namespace wevi_proto;

void check(bool ok) {
  if (!ok) std::abort();
}

template <class T>
void writes_back(const T& v) {
  for (const std::string& form : {json::write_text(v), json::dump_value(json::write_value(v))}) {
    auto back = json::read_text<T>(form);
    check(back && *back == v);
  }
  (void)json::debug_text(v);
}

template <class T, bool HasCodecs = false>
void round_trip(std::string_view text) {
  auto direct = json::read_text<T>(text);
  json::Reader r(text, /*buffered=*/true);
  T buffered{};
  const bool buffered_ok = json_read(r, buffered) && r.finish();
  if (direct) writes_back(*direct);
  if (buffered_ok) writes_back(buffered);
  if (!direct) check(!direct.error().message.empty());
  if (HasCodecs) return;
  check(direct.has_value() == buffered_ok);
  if (direct) check(*direct == buffered);
  else check(direct.error() == r.error());
}

void pin_rule(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return;  // the caller's to refuse
  auto r = validate_strong_security_pin(text);
  if (!r) return;
  check(r->size() >= 8 && r->size() <= 64 && text.find(*r) != std::string_view::npos);
  check(validate_strong_security_pin(*r) == r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: round_trip<LanDiscoveryBeacon>(text); break;
    case 1: round_trip<std::vector<ZivaraTargetSummary>, true>(text); break;
    case 2: round_trip<std::vector<DisplayResolutionOption>>(text); break;
    case 3: round_trip<std::vector<TrustedControllerEntry>>(text); break;
    case 4: round_trip<SecurityAuditRecord>(text); break;
    case 5: pin_rule(text); break;
  }
  return 0;
}
