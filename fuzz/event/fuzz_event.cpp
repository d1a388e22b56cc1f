// The event reader and the controller's pairing on arbitrary text: no crash,
// and whatever reads comes back the same from the event and reply forms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proto/event/pairing.hpp"
#include "support/fuzz_target.hpp"

namespace fuzz_event {

WEVI_FUZZ_TARGET(fuzz_event)(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  wevi_proto::event::ReplyPairing pairing;
  pairing.wait(1);
  const auto routed = pairing.route(text);
  if (!routed.message) return 0;
  const auto& m = *routed.message;
  (void)m.debug_text();
  for (const auto& written : {m.to_text(), wevi_proto::serialize_rpc_reply(m, 5)}) {
    auto back = wevi_proto::WrpRpcMessage::deserialize_json(written);
    if (!back || !(*back == m)) std::abort();
  }
  wevi_proto::event::HostMirror mirror;
  mirror.apply(m, routed.number.has_value());
  return 0;
}

}  // namespace fuzz_event
