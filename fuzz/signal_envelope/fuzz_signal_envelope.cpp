// The signaling envelope reader on arbitrary text frames. Reading never
// crashes; whatever reads writes back to a text that reads to an equal
// envelope and is written again unchanged; and moving "payload" before
// "type" in that text gives the same envelope.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "proto/signal/envelope.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_signal_envelope {

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

WEVI_FUZZ_TARGET(fuzz_signal_envelope)(const std::uint8_t* data, std::size_t size) {
  using wevi_proto::cloud::SignalEnvelope;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto env = SignalEnvelope::deserialize_json(text);
  if (!env) return 0;
  const std::string written = env->serialize_json();
  const auto again = SignalEnvelope::deserialize_json(written);
  check(again && *again == *env && again->serialize_json() == written);

  // {"type":T,"payload":P} -> {"payload":P,"type":T}
  const std::string head = "{\"type\":\"" + std::string(env->type_name()) + "\",\"payload\":";
  check(written.starts_with(head) && written.ends_with("}"));
  const std::string payload = written.substr(head.size(), written.size() - head.size() - 1);
  const std::string swapped = "{\"payload\":" + payload + ",\"type\":\"" + std::string(env->type_name()) + "\"}";
  const auto moved = SignalEnvelope::deserialize_json(swapped);
  check(moved && *moved == *env);
  return 0;
}

}  // namespace fuzz_signal_envelope
